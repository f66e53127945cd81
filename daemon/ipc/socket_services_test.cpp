// The daemon's control and companion sockets, served by their long-running parts over real
// sockets in a daemon directory of the test's own, with real clients: the control channel's
// client in this process and processes of other users; enrollment against the local backend.
#include "daemon/ipc/socket_services.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "base/test_wait.h"
#include "daemon/host/clock.h"
#include "daemon/host/logging/logger.h"
#include "daemon/ipc/socket_clients.h"
#include "daemon/ipc/testing/peer_process.h"
#include "daemon/ipc/testing/run_async.h"
#include "daemon/remote/testing/local_backend.h"
#include "daemon/remote/testing/session_fakes.h"
#include "daemon/support/testing/recording_audit_trail.h"
#include "platform/codesign/code_signature.h"
#include "platform/process/process_readings.h"

namespace trd::daemon::ipc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::kGenerous;
using base::testing::WaitUntil;
using platform::console::FakeConsoleStore;
using remote::testing::LocalBackend;
using remote::testing::TestAuthorityEnvironment;

::testing::Environment* const kAuthority =
    ::testing::AddGlobalTestEnvironment(new TestAuthorityEnvironment);

SocketCaller Caller(uint32_t euid, int32_t session) {
  SocketCaller c;
  c.EffectiveUserId = euid;
  c.ProcessId = 77;
  c.AuditSessionId = session;
  return c;
}

TEST(CompanionPeers, ReadsTheConsoleEveryTime) {
  FakeConsoleStore console;
  bool endpoint = true;
  CompanionPeers peers([&] { return ReadConsoleSignIn(console); },
                       [&](const SocketCaller&) { return endpoint; });
  EXPECT_EQ(peers.Check(Caller(501, 9)), CallerCheck::WrongSession);  // login window
  console.SetSignedIn("alice", 501, 9);
  EXPECT_EQ(peers.Check(Caller(501, 9)), CallerCheck::Allowed);
  EXPECT_EQ(peers.Check(Caller(502, 9)), CallerCheck::WrongAccount);
  EXPECT_EQ(peers.Check(Caller(501, 8)), CallerCheck::WrongSession);
  endpoint = false;
  EXPECT_EQ(peers.Check(Caller(501, 9)), CallerCheck::WrongProcess);
  console.SetFailing("unreadable");
  EXPECT_EQ(peers.Check(Caller(501, 9)), CallerCheck::WrongSession);
  EXPECT_EQ(console.reads(), 6);
  // A caller made by hand pins no process, so no code passes as the companion app's.
  EXPECT_FALSE(PeerCodeSigning::Satisfies(Caller(501, 9), CompanionPeers::EndpointRequirement(),
                                          platform::codesign::TrustAnchors::Maker()));
}

// Collects the log lines of the services.
class Lines : public host::logging::LogSink {
 public:
  void Write(const host::logging::LogEntry& e) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::to_string(e.event_id) + " " + std::string(e.message));
    failures_.push_back(std::string(e.failure));
  }
  // The failure attached to the first entry that is `line`; none when there is no such entry.
  std::optional<std::string> FailureOf(const std::string& line) {
    std::lock_guard lock(mutex_);
    auto it = std::find(lines_.begin(), lines_.end(), line);
    if (it == lines_.end()) return std::nullopt;
    return failures_[static_cast<size_t>(it - lines_.begin())];
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool Has(const std::string& line) {
    std::vector<std::string> got = Get();
    return std::find(got.begin(), got.end(), line) != got.end();
  }
  // Waits for the line: a served request is logged once its answer is written.
  bool Logged(const std::string& line) {
    return base::testing::WaitUntil([&] { return Has(line); });
  }
  bool HasId(int id) {
    std::string prefix = std::to_string(id) + " ";
    for (const std::string& l : Get()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> failures_;
};

// A daemon directory of the test's own under a root-owned temporary folder.
class DaemonFolder {
 public:
  DaemonFolder() {
    std::string pattern = (fs::temp_directory_path() / "trd-sockets-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::chmod(root_.c_str(), 0755);
    directory_ = host::SocketDirectory::Open(root_ + "/daemon", 0);
  }
  ~DaemonFolder() { fs::remove_all(root_); }
  const std::string& Root() const { return root_; }
  std::shared_ptr<host::SocketDirectory> Directory() const { return directory_; }

 private:
  std::string root_;
  std::shared_ptr<host::SocketDirectory> directory_;
};

const std::vector<uint8_t> kKey(16, 0x5A);

class ControlServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon directory is root's";
    if (!TestAuthorityEnvironment::Unavailable().empty())
      GTEST_SKIP() << TestAuthorityEnvironment::Unavailable();
    folder_ = std::make_unique<DaemonFolder>();
    backend_ = std::make_unique<LocalBackend>();
    static const remote::AgentInfo agent = remote::AgentInfo::Of(
        host::AgentVersion(1, 2, 3, 4), remote::AgentPlatform::MacOS,
        remote::SystemVersion{14, 5, std::nullopt}, remote::ProcessorArchitecture::Arm64);
    enrollment_ = std::make_shared<remote::Enrollment>(
        std::make_shared<remote::MachineCredentialKeychain>(folder_->Root() + "/System.keychain",
                                                            "daemon"),
        std::make_shared<remote::RegistrationClient>(boost::urls::url(backend_->BaseAddress()),
                                                     host::AgentVersion(1, 2, 3, 4), 1,
                                                     std::chrono::seconds(5)),
        &agent,
        [] {
          return remote::AgentCapabilities{true, true, true, false};
        },
        [] {
          remote::AgentNetwork n;
          n.MacAddresses = {"aa:bb:cc:00:00:02"};
          return n;
        },
        audit_, std::make_shared<remote::EnrollmentLog>(loggers_));
    console_->SetSignedIn("alice", 501, 9);
    host::AgentStatus::Sources sources;
    sources.sessions = registry_.sessions;
    sources.helper = std::make_shared<supervision::HelperStatus>();
    sources.audit = audit_;
    sources.console = console_;
    sources.enrollment = enrollment_;
    status_ = std::make_shared<host::AgentStatus>(host::AgentVersion(1, 2, 3, 4), sources);
  }
  void TearDown() override {
    if (service_) io_.Run(service_->StopAsync({}));
  }

  void Start(std::function<pb::UpdateHoldOutcome()> hold_for_update = nullptr) {
    ControlSocketService::Sources sources{status_,
                                          enrollment_,
                                          registry_.sessions,
                                          std::move(hold_for_update),
                                          [this](const remote::CloseBlock& ended, auto report) {
                                            restarted_.push_back(ended);
                                            report(1, 0);
                                          },
                                          clock_};
    service_ = std::make_shared<ControlSocketService>(io_.executor(), folder_->Directory(),
                                                      std::move(sources), loggers_);
    io_.Run(service_->StartAsync({}));
  }
  std::string Path() const { return folder_->Directory()->PathOf("control.sock"); }

  // One request by the command line's client: connect, check the server, the exchange.
  std::optional<pb::ControlResponse> Request(const pb::ControlRequest& request) {
    return io_.Run([this, request]() -> asio::awaitable<std::optional<pb::ControlResponse>> {
      SocketClients::Socket socket =
          co_await SocketClients::ConnectAsync(Path(), &SocketChannelPolicy::CheckServer, 5s, {});
      co_return co_await ControlExchange::RequestAsync(socket, request, [](ControlStep) {}, {});
    });
  }
  pb::StatusResponse Status() {
    pb::ControlRequest r;
    r.mutable_status();
    return Request(r).value().status();
  }

  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  host::logging::LoggerFactory loggers_{lines_, host::logging::LogLevel::Information};
  base::testing::IoThreads io_;
  std::unique_ptr<DaemonFolder> folder_;
  std::unique_ptr<LocalBackend> backend_;
  remote::testing::MemoryRegistry registry_;
  std::shared_ptr<support::testing::RecordingAuditTrail> audit_ =
      std::make_shared<support::testing::RecordingAuditTrail>();
  std::shared_ptr<FakeConsoleStore> console_ = std::make_shared<FakeConsoleStore>();
  std::shared_ptr<remote::Enrollment> enrollment_;
  std::shared_ptr<host::AgentStatus> status_;
  std::vector<remote::CloseBlock> restarted_;
  std::shared_ptr<host::ManualClock> clock_ = std::make_shared<host::ManualClock>();
  std::shared_ptr<ControlSocketService> service_;
};

TEST_F(ControlServiceTest, EveryRequestReachesItsPart) {
  Start();
  EXPECT_TRUE(lines_->Has("101 Control socket listening."));

  pb::StatusResponse before = Status();
  EXPECT_EQ(before.agent_version(), "1.2.3.4");
  EXPECT_EQ(before.enrollment(), pb::ENROLLMENT_STATE_UNENROLLED);
  EXPECT_EQ(before.console(), pb::CONSOLE_STATE_SIGNED_IN);

  // Enrollment with an install token of the backend, keeping a key.
  pb::ControlRequest enroll;
  enroll.mutable_enroll()->set_registration_token(backend_->IssueToken());
  enroll.mutable_enroll()->set_access_key(std::string(kKey.begin(), kKey.end()));
  pb::EnrollResponse enrolled = Request(enroll).value().enroll();
  EXPECT_EQ(enrolled.outcome(), pb::ENROLL_OUTCOME_ENROLLED);
  ASSERT_FALSE(enrolled.access_key_id().empty());
  EXPECT_EQ(enrolled.access_key_id(), enrollment_->AccessKeyId());
  pb::StatusResponse after = Status();
  EXPECT_EQ(after.enrollment(), pb::ENROLLMENT_STATE_ENROLLED);
  EXPECT_TRUE(after.access_key_protected());
  EXPECT_EQ(after.access_key_id(), enrolled.access_key_id());

  // The access key: only if none is refused while protected, then removed ending protection.
  pb::ControlRequest if_none;
  if_none.mutable_access_key()->set_key(std::string(16, 'n'));
  if_none.mutable_access_key()->set_only_if_none(true);
  EXPECT_EQ(Request(if_none).value().access_key().outcome(), pb::ACCESS_KEY_OUTCOME_ALREADY_SET);
  pb::ControlRequest end;
  end.mutable_access_key()->set_end_protection(true);
  EXPECT_EQ(Request(end).value().access_key().outcome(), pb::ACCESS_KEY_OUTCOME_REMOVED);
  EXPECT_FALSE(Status().access_key_protected());
  pb::ControlRequest set;
  set.mutable_access_key()->set_key(std::string(16, 's'));
  pb::AccessKeyResponse set_answer = Request(set).value().access_key();
  EXPECT_EQ(set_answer.outcome(), pb::ACCESS_KEY_OUTCOME_SET);
  EXPECT_EQ(set_answer.key_id(), enrollment_->AccessKeyId());

  // No update holds in this daemon yet.
  pb::ControlRequest hold;
  hold.mutable_update_hold();
  EXPECT_EQ(Request(hold).value().update_hold().outcome(), pb::UPDATE_HOLD_OUTCOME_NOT_AVAILABLE);

  EXPECT_TRUE(lines_->Logged("104 Control request served: enroll, Enrolled."));
  EXPECT_TRUE(lines_->Logged("108 Control request served: access key."));
  EXPECT_TRUE(lines_->Logged("110 Control request served: update hold, NotAvailable."));
  EXPECT_FALSE(lines_->HasId(103)) << "a status served is below the log's level";
  EXPECT_FALSE(lines_->HasId(106));
}

TEST_F(ControlServiceTest, UpdateHoldsAndAClosedMachineEnrolled) {
  int holds = 0;
  Start([&] {
    ++holds;
    return pb::UPDATE_HOLD_OUTCOME_HELD;
  });
  pb::ControlRequest hold;
  hold.mutable_update_hold();
  EXPECT_EQ(Request(hold).value().update_hold().outcome(), pb::UPDATE_HOLD_OUTCOME_HELD);
  EXPECT_EQ(holds, 1);
  EXPECT_TRUE(lines_->Logged("110 Control request served: update hold, Held."));

  // A close of remote access in force ends with a successful enrollment, and its indicators are
  // started again.
  registry_.sign_ins->present.push_back({9, "ACCOUNT-9", ""});
  ASSERT_EQ(registry_.sessions->Close(9, "ACCOUNT-9", nullptr, nullptr),
            remote::CloseOutcome::Closed);
  pb::ControlRequest enroll;
  enroll.mutable_enroll()->set_registration_token(backend_->IssueToken());
  EXPECT_EQ(Request(enroll).value().enroll().outcome(), pb::ENROLL_OUTCOME_ENROLLED);
  EXPECT_FALSE(registry_.sessions->Closed());
  ASSERT_EQ(restarted_.size(), 1u);
  EXPECT_EQ(restarted_[0].SignIn->Account, "ACCOUNT-9");
  EXPECT_TRUE(lines_->Logged(
      "109 An enrollment ended Close and Stop Remote Access: its indicator started again in 1 "
      "signed-in sessions, not in 0."));
}

TEST_F(ControlServiceTest, OthersGetNothingAndTheRestGoesOn) {
  Start();
  // The socket is root's alone; opened to everybody, another user's connection is still
  // closed without a byte written.
  ASSERT_EQ(::chmod(Path().c_str(), 0666), 0);
  pb::ControlRequest hello;
  hello.mutable_hello()->set_protocol_version(1);
  const std::string hello_frame = testing::FrameOf(hello);
  std::string path = Path();
  testing::PeerProcess other([&] {
    if (!testing::DropTo(testing::kNobody)) return 2;
    int c = testing::ConnectUnix(path);
    if (c < 0) return 3;
    testing::WriteAll(c, hello_frame);
    return testing::ReadsEnd(c) ? 0 : 4;
  });
  EXPECT_EQ(other.Wait(), 0);
  EXPECT_TRUE(WaitUntil([&] {
    return lines_->Has(
        "102 Control connection refused as it was accepted: CallerRejected, NotAdministrator.");
  }));

  // A malformed request ends its own connection only.
  int fd = testing::ConnectUnix(path);
  ASSERT_GE(fd, 0);
  testing::WriteAll(fd, hello_frame + testing::Frame("\xff\xff"));
  std::string written = testing::ReadToEnd(fd);
  ::close(fd);
  pb::ControlResponse welcome;
  welcome.mutable_welcome()->set_protocol_version(1);
  EXPECT_EQ(written, testing::FrameOf(welcome));
  EXPECT_TRUE(WaitUntil([&] { return lines_->HasId(106); }));
  EXPECT_EQ(Status().agent_version(), "1.2.3.4");
}

// Any root process may open connections that end without a reply, as many as it likes: each
// kind leaves one line a minute, and the next one says how many weren't written.
TEST_F(ControlServiceTest, ConnectionsEndedWithoutAReplyLeaveOneLineOfAKindAMinute) {
  Start();
  pb::ControlRequest hello;
  hello.mutable_hello()->set_protocol_version(1);
  const std::string malformed = testing::FrameOf(hello) + testing::Frame("\xff\xff");
  // Each connection is closed by the daemon once its end is logged.
  auto connect = [&](const std::string& bytes) {
    int fd = testing::ConnectUnix(Path());
    ASSERT_GE(fd, 0);
    testing::WriteAll(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    testing::ReadToEnd(fd);
    ::close(fd);
  };
  // Ended before the Hello, or by a malformed request: both break the protocol.
  for (int i = 0; i < 20; ++i) connect(i % 2 == 0 ? "" : malformed);
  clock_->Advance(60s);
  connect(malformed);
  std::vector<std::string> closed;
  ASSERT_TRUE(WaitUntil([&] {
    closed.clear();
    for (const std::string& l : lines_->Get()) {
      if (l.rfind("106 ", 0) == 0) closed.push_back(l);
    }
    return closed.size() >= 2;
  })) << ::testing::PrintToString(lines_->Get());
  EXPECT_EQ(closed, (std::vector<std::string>{
                        "106 Control connection closed without a reply: ProtocolViolation.",
                        "106 Control connection closed without a reply: ProtocolViolation. (19 "
                        "more like it not written)"}));
}

TEST_F(ControlServiceTest, AccessKeyHoldsAndAFifthConnection) {
  Start();
  // Four holds keep four connections open; new sessions are held off meanwhile.
  std::vector<int> held;
  pb::ControlRequest hello, hold;
  hello.mutable_hello()->set_protocol_version(1);
  hold.mutable_access_key_hold();
  pb::ControlResponse welcome;
  welcome.mutable_welcome()->set_protocol_version(1);
  pb::ControlResponse holding;
  holding.mutable_access_key_hold()->set_outcome(pb::ACCESS_KEY_HOLD_OUTCOME_HELD);
  holding.mutable_access_key_hold()->set_active_session_count(0);
  const std::string answer = testing::FrameOf(welcome) + testing::FrameOf(holding);
  for (int i = 0; i < 4; ++i) {
    int fd = testing::ConnectUnix(Path());
    ASSERT_GE(fd, 0);
    testing::WriteAll(fd, testing::FrameOf(hello) + testing::FrameOf(hold));
    // The answer says the connection holds one of the four places before the next comes; a
    // client that closed before it was written would end the hold as a failed one.
    ASSERT_EQ(testing::ReadExactly(fd, answer.size()), answer);
    held.push_back(fd);
  }
  ASSERT_TRUE(WaitUntil([&] { return registry_.sessions->AccessKeyShown(); }));
  // More are refused as busy, with nothing written; a flood of them leaves one line of its
  // kind, so the log keeps its history.
  for (int i = 0; i < 20; ++i) {
    int fifth = testing::ConnectUnix(Path());
    ASSERT_GE(fifth, 0);
    EXPECT_EQ(testing::ReadToEnd(fifth), "");
    ::close(fifth);
  }
  const std::string busy = "102 Control connection refused as it was accepted: Busy, Allowed.";
  EXPECT_TRUE(lines_->Logged(busy));
  // The holds end as their clients close, the last one lifting the hold.
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return !registry_.sessions->AccessKeyShown(); }));
  EXPECT_TRUE(WaitUntil([&] {
    int n = 0;
    for (const std::string& l : lines_->Get()) n += l.rfind("111 ", 0) == 0;
    return n == 4;
  }));
  std::vector<std::string> got = lines_->Get();
  EXPECT_EQ(std::count(got.begin(), got.end(), busy), 1);
}

TEST_F(ControlServiceTest, AFailingListenerStopsTheDaemon) {
  host::ServiceHost host(io_.executor(), loggers_.CreateLogger(host::ServiceHost::kCategory));
  ControlSocketService::Sources sources;
  sources.status = status_;
  sources.enrollment = enrollment_;
  sources.sessions = registry_.sessions;
  auto service = std::make_shared<ControlSocketService>(io_.executor(), folder_->Directory(),
                                                        std::move(sources), loggers_);
  host.Add(service);
  io_.Run(host.StartAsync());
  SocketListener::FailAcceptsForTesting(
      IpcChannel::Control, boost::asio::error::make_error_code(boost::asio::error::bad_descriptor));
  io_.Run(host.WaitForStopRequestAsync());
  io_.Run(host.StopAsync());
  EXPECT_EQ(host::HostExit::Code(host.Parts()), 1);
  EXPECT_TRUE(service->Failed());
}

// ---------------------------------------------------------------------------
// The companion socket, with the companion app of the tests signed by a key of the test's own.

// The app, started as `uid` with its standard input and output on pipes; it connects when told.
// `more` follows the socket on its command line; `descriptor3` becomes its descriptor 3.
class Companion {
 public:
  Companion(const std::string& program, const std::string& socket, uid_t uid,
            const std::string& preload = "", std::vector<std::string> more = {},
            int descriptor3 = -1) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    // Everything the child needs is made before the fork: it runs no allocator.
    std::string program_copy = program, socket_copy = socket;
    std::vector<char*> argv = {program_copy.data(), socket_copy.data()};
    for (std::string& arg : more) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string preload_env = "LD_PRELOAD=" + preload;
    std::string asan_env = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0";
    char* envp[] = {asan_env.data(), preload.empty() ? nullptr : preload_env.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (descriptor3 >= 0) ::dup2(descriptor3, 3);
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(126);
      ::execve(program_copy.c_str(), argv.data(), envp);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Companion() {
    ::close(input_);
    ::close(output_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }
  void Send(const std::string& line) {
    (void)!::write(input_, (line + "\n").data(), line.size() + 1);
  }
  // The next line it prints; "" when none comes in time or it ended.
  std::string Next() {
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (!base::testing::WaitReadable(output_, deadline)) return "";
      char data[4096];
      ssize_t n = ::read(output_, data, sizeof data);
      if (n <= 0) return "";
      buffer_.append(data, static_cast<size_t>(n));
    }
  }
  // The next line that starts with `prefix`.
  std::string NextStarting(const std::string& prefix) {
    for (std::string line = Next(); !line.empty(); line = Next()) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return "";
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

constexpr uid_t kConsoleUser = testing::kNobody;
constexpr uid_t kOtherUser = 1;  // "daemon", there on every Debian system

class CompanionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon directory is root's";
    folder_ = std::make_unique<DaemonFolder>();
    // Where the kernel keeps audit sessions, every process of the test is in the test's own.
    kernel_session_ = platform::process::ProcessReadings::KernelAuditSession(::getpid());
    console_session_ = kernel_session_.value_or(4100);
    SocketPeers::SetProcessSessionSource([this](int32_t pid, uint64_t start) {
      std::lock_guard lock(mutex_);
      auto it = sessions_.find({pid, start});
      return it == sessions_.end() ? std::nullopt : std::optional<int32_t>(it->second);
    });
    record_ = folder_->Root() + "/console-user";
    WriteRecord(kConsoleUser, console_session_);
    registry_.sign_ins->present.push_back({static_cast<uint32_t>(console_session_),
                                           remote::Accounts::GeneratedUid(kConsoleUser), ""});
    bin_ = folder_->Root() + "/bin";
    ::mkdir(bin_.c_str(), 0755);
    anchors_.keys["maker"] = maker_.Public();
    enrollment_ = std::make_shared<remote::Enrollment>(
        std::make_shared<remote::MachineCredentialKeychain>(folder_->Root() + "/System.keychain",
                                                            "daemon"),
        nullptr, &Agent(),
        [] {
          return remote::AgentCapabilities{true, true, true, false};
        },
        [] { return remote::AgentNetwork{}; }, audit_,
        std::make_shared<remote::EnrollmentLog>(loggers_));
  }
  void TearDown() override {
    if (service_) io_.Run(service_->StopAsync({}));
    SocketPeers::SetProcessSessionSource(nullptr);
  }
  static const remote::AgentInfo& Agent() {
    static const remote::AgentInfo agent = remote::AgentInfo::Of(
        host::AgentVersion(1, 2, 3, 4), remote::AgentPlatform::MacOS,
        remote::SystemVersion{14, 5, std::nullopt}, remote::ProcessorArchitecture::Arm64);
    return agent;
  }

  void WriteRecord(uid_t user, int32_t session) {
    std::string text = "Name=user" + std::to_string(user) + "\nUID=" + std::to_string(user) +
                       "\nSession=" + std::to_string(session) +
                       "\nSessionInfo=" + std::to_string(user) + " " + std::to_string(session) +
                       " 1\n";
    std::string part = record_ + ".part";
    {
      std::ofstream out(part, std::ios::trunc);
      out << text;
    }
    ::chmod(part.c_str(), 0644);
    std::filesystem::rename(part, record_);
  }

  void Start() {
    CompanionService::Sources sources;
    sources.console = std::make_shared<platform::console::FileConsoleStore>(record_);
    sources.console_record = record_;
    sources.sessions = registry_.sessions;
    sources.helper_status = std::make_shared<supervision::HelperStatus>();
    sources.helper_link = std::make_shared<supervision::HelperLink>(io_.executor());
    sources.enrollment = enrollment_;
    // The owner of a session as the agent's supervision reads it from the console record.
    sources.read_owner = [console = sources.console](int32_t session) {
      return remote::ConsoleUsers::OwnerOf(remote::ConsoleUserStore(console).Read(), session,
                                           remote::Accounts::GeneratedUid);
    };
    sources.audit = audit_;
    sources.updates = std::make_shared<update::UpdateCheckState>();
    sources.restart_indicators = [](const remote::CloseBlock&, auto report) { report(1, 0); };
    sources.version = host::AgentVersion(1, 2, 3, 4);
    service_ = std::make_shared<CompanionService>(io_.executor(), folder_->Directory(),
                                                  std::move(sources), anchors_, loggers_);
    io_.Run(service_->StartAsync({}));
    ASSERT_TRUE(lines_->Logged("2301 Listening on the companion socket."));
  }
  std::string Socket() const { return folder_->Directory()->PathOf("companion.sock"); }

  // A copy of `program` in the test's own folder, which the other users the test runs programs
  // as can reach wherever the build tree lies.
  std::string Copy(const char* program, const std::string& name) {
    std::string path = bin_ + "/" + name;
    std::filesystem::copy_file(program, path);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // A copy of the companion app, signed by `key` as the companion app (or not signed).
  std::string App(const std::string& name, const platform::codesign::SigningKey* key) {
    std::string path = Copy(TRD_COMPANION_TEST_CLIENT, name);
    if (key) {
      platform::codesign::CodeSigning::SignPath(path, *key, CompanionPeers::kEndpointIdentifier,
                                                platform::codesign::MakerTeamId());
    }
    return path;
  }
  // Starts the app as `uid` and places it in `session`.
  std::unique_ptr<Companion> Run(const std::string& app, uid_t uid, std::optional<int32_t> session,
                                 const std::string& preload = "",
                                 std::vector<std::string> more = {}, int descriptor3 = -1) {
    auto companion =
        std::make_unique<Companion>(app, Socket(), uid, preload, std::move(more), descriptor3);
    if (session) {
      uint64_t start = 0;
      EXPECT_TRUE(WaitUntil([&] {
        auto t = platform::process::ProcessReadings::StartTime(companion->Pid());
        if (t) start = *t;
        return t.has_value();
      }));
      std::lock_guard lock(mutex_);
      sessions_[{companion->Pid(), start}] = *session;
    }
    return companion;
  }
  std::string Prefix(pid_t pid, int id) const {
    return std::to_string(id) + " Companion " + std::to_string(pid) + " ";
  }

  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  host::logging::LoggerFactory loggers_{lines_, host::logging::LogLevel::Debug};
  base::testing::IoThreads io_;
  std::unique_ptr<DaemonFolder> folder_;
  std::optional<int32_t> kernel_session_;
  int32_t console_session_ = 0;
  std::string record_, bin_;
  std::mutex mutex_;
  std::map<std::pair<int32_t, uint64_t>, int32_t> sessions_;
  remote::testing::MemoryRegistry registry_;
  std::shared_ptr<support::testing::RecordingAuditTrail> audit_ =
      std::make_shared<support::testing::RecordingAuditTrail>();
  std::shared_ptr<remote::Enrollment> enrollment_;
  platform::codesign::SigningKey maker_ = platform::codesign::SigningKey::Generate();
  platform::codesign::TrustAnchors anchors_;
  std::shared_ptr<CompanionService> service_;
};

TEST_F(CompanionServiceTest, TheSignedAppOfTheConsoleUserIsServed) {
  Start();
  auto app = Run(App("endpoint", &maker_), kConsoleUser, console_session_);
  app->Send("connect");
  EXPECT_EQ(app->Next(), "welcome 2");
  EXPECT_EQ(app->Next(),
            "status version=1.2.3 enrollment=1 device= sessions=0 blocked=0 close=0 addresses= "
            "missing=");
  EXPECT_TRUE(lines_->Logged("2308 Companion " + std::to_string(app->Pid()) + " accepted."));

  // A viewer connects: the app sees it with its address.
  std::vector<sessions::SessionEndReason> ended;
  remote::ActiveSessions::Registration viewer = registry_.sessions->Register(
      "Operator", sessions::AllowedOperations::Control,
      [&](sessions::SessionEndReason r) { ended.push_back(r); }, true, "203.0.113.5");
  EXPECT_EQ(app->NextStarting("status"),
            "status version=1.2.3 enrollment=1 device= sessions=1 blocked=0 close=0 "
            "addresses=203.0.113.5 missing=");

  // Its Stop ends the session and blocks new ones.
  app->Send("stop");
  EXPECT_TRUE(lines_->Logged("2312 Stop pressed in Tovan Endpoint: 1 sessions ended."));
  EXPECT_EQ(ended.size(), 1u);
  viewer.Dispose();
  EXPECT_NE(app->NextStarting("status version=1.2.3 enrollment=1 device= sessions=0 blocked=1"),
            "");

  // Close and Stop Remote Access for its sign-in, then Reopen: once lifted, a second Reopen
  // right after changes nothing.
  app->Send("close");
  EXPECT_TRUE(lines_->Logged(
      "2313 Close and Stop Remote Access chosen in Tovan Endpoint: Closed, 0 sessions ended."));
  EXPECT_NE(app->NextStarting("status version=1.2.3 enrollment=1 device= sessions=0 blocked=1 "
                              "close=1"),
            "");
  app->Send("reopen");
  EXPECT_TRUE(lines_->Logged(
      "2316 Tovan Endpoint lifted its sign-in's Close and Stop Remote Access: new sessions are "
      "admitted again, and its indicator started again in 1 signed-in sessions, not in 0."));
  EXPECT_FALSE(registry_.sessions->Closed());
  app->Send("reopen");
  EXPECT_TRUE(lines_->Logged(
      "2317 Tovan Endpoint's Reopen changed nothing: its sign-in holds no close block, lifted one "
      "less than 5 seconds ago, or the saved one couldn't be removed."));

  // An update check, then a grant outside the three: the connection ends.
  app->Send("update");
  app->Send("grant 4");
  EXPECT_EQ(app->NextStarting("closed"), "closed");
  EXPECT_TRUE(lines_->Logged(Prefix(app->Pid(), 2309) + "ended: ProtocolViolation."));
}

TEST_F(CompanionServiceTest, OnlyTheRunningSignedAppOfTheConsoleUserIsAdmitted) {
  Start();
  platform::codesign::SigningKey other = platform::codesign::SigningKey::Generate();
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Companion>()> start;
    CallerCheck check;
  };
  std::vector<Case> cases = {
      {"unsigned", [&] { return Run(App("unsigned", nullptr), kConsoleUser, console_session_); },
       CallerCheck::WrongProcess},
      {"signed by another key",
       [&] { return Run(App("other-key", &other), kConsoleUser, console_session_); },
       CallerCheck::WrongProcess},
      {"another user",
       [&] { return Run(App("other-user", &maker_), kOtherUser, console_session_); },
       CallerCheck::WrongAccount},
      {"a signed app put in its place after it started",
       [&] {
         std::string path = App("replaced", nullptr);
         auto running = Run(path, kConsoleUser, console_session_);
         std::string signed_copy = App("replaced-signed", &maker_);
         std::filesystem::rename(signed_copy, path);
         std::filesystem::rename(signed_copy + ".signature", path + ".signature");
         return running;
       },
       CallerCheck::WrongProcess},
      {"a library of the user's preloaded",
       [&] {
         std::string library = bin_ + "/libuser.so";
         std::filesystem::copy_file(TRD_CODESIGN_TEST_PRELOAD, library);
         EXPECT_EQ(::chown(library.c_str(), kConsoleUser, kConsoleUser), 0);
         return Run(App("preloaded", &maker_), kConsoleUser, console_session_, library);
       },
       CallerCheck::WrongProcess},
      {"under a tracer",
       [&] {
         auto running = Run(App("traced", &maker_), kConsoleUser, console_session_);
         EXPECT_EQ(::ptrace(PTRACE_SEIZE, running->Pid(), nullptr, nullptr), 0);
         return running;
       },
       CallerCheck::WrongProcess},
      {"open to its user's other processes",
       [&] {
         auto running = Run(App("dumpable", &maker_), kConsoleUser, console_session_);
         running->Send("dumpable");
         EXPECT_EQ(running->Next(), "dumpable");
         return running;
       },
       CallerCheck::WrongProcess},
  };
  if (!kernel_session_) {
    cases.push_back({"from another session",
                     [&] { return Run(App("other-session", &maker_), kConsoleUser, 4200); },
                     CallerCheck::WrongSession});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Companion> app = c.start();
    app->Send("connect");
    EXPECT_EQ(app->Next(), "refused");
    EXPECT_TRUE(lines_->Logged(
        "2303 Companion connection refused as it was accepted: not Tovan Endpoint of the "
        "console's user (" +
        std::string(CallerCheckName(c.check)) + ")."));
  }
  // The same app as it should be is admitted.
  auto app = Run(App("endpoint", &maker_), kConsoleUser, console_session_);
  app->Send("connect");
  EXPECT_EQ(app->Next(), "welcome 2");
}

// Holds every thread of a loop until destroyed: a connection made meanwhile waits in the
// socket's backlog, and its peer is read only afterwards.
class LoopHold {
 public:
  explicit LoopHold(base::testing::IoThreads& io) {
    // The held threads keep what they wait on: they wake after the hold itself is gone.
    for (int i = 0; i < io.threads(); ++i) {
      asio::post(io.io(), [held = held_, released = released_] {
        ++*held;
        released.wait();
      });
    }
    EXPECT_TRUE(WaitUntil([&] { return *held_ == io.threads(); }));
  }
  ~LoopHold() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
};

// A descriptor sent over `over`; -1 when none came.
int ReceiveDescriptor(int over) {
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(over, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// What the daemon writes first on `fd`: "" when it closes the connection without a byte, and
// "(nothing)" when nothing comes in time.
std::string FirstBytes(int fd) {
  if (!base::testing::WaitReadable(fd, std::chrono::steady_clock::now() + kGenerous)) {
    return "(nothing)";
  }
  char data[4096];
  ssize_t n = ::read(fd, data, sizeof data);
  return n <= 0 ? "" : std::string(data, static_cast<size_t>(n));
}

std::string CompanionFrame(const std::function<void(pb::CompanionToService&)>& fill) {
  pb::CompanionToService m;
  fill(m);
  return testing::FrameOf(m);
}

// The number of the app's descriptor that holds its connection to the companion socket, as its
// entry names it to root; -1 when it holds none.
int CompanionSocketOf(pid_t pid) {
  platform::process::ProcessHandle pin = platform::process::ProcessHandle::Open(pid);
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string().rfind("socket:", 0) != 0) continue;
    const int number = std::stoi(e.path().filename().string());
    base::UniqueDescriptor copy(static_cast<int>(::syscall(SYS_pidfd_getfd, pin.Get(), number, 0)));
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(copy.Get(), reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        std::string_view(peer.sun_path).ends_with("/companion.sock")) {
      return number;
    }
  }
  return -1;
}

// As another process of `uid`: writes one byte of the code of `pid`'s executable through its
// "mem" (the byte it had, so the app runs on: what counts is that the write went through).
// Answers 0, or the errno of the step that was refused.
int OverwriteOneByteOfCode(pid_t pid, uid_t uid) {
  const std::string entry = "/proc/" + std::to_string(pid);
  const std::optional<std::string> exe = platform::process::ProcessReadings::Executable(pid);
  std::string maps;
  if (!exe || platform::process::ProcessEntry::Open(pid).Read("maps", maps, 1 << 20) != 0)
    return -1;
  uint64_t code = 0;
  for (const auto& m : platform::process::ProcessText::Mappings(maps).value_or(
           std::vector<platform::process::ProcessMapping>{})) {
    if (m.executable && m.path == *exe) {
      code = m.start;
      break;
    }
  }
  if (code == 0) return -1;
  const std::string mem = entry + "/mem";
  testing::PeerProcess writer([&] {
    if (!testing::DropTo(uid)) return 126;
    int fd = ::open(mem.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno;
    char byte;
    if (::pread(fd, &byte, 1, static_cast<off_t>(code)) != 1) return errno;
    if (::pwrite(fd, &byte, 1, static_cast<off_t>(code)) != 1) return errno;
    return 0;
  });
  return writer.Wait();
}

// As another process of `uid`: takes a copy of `pid`'s descriptor `number`. Answers 0, or the
// errno of the step that was refused.
int TakeDescriptor(pid_t pid, int number, uid_t uid) {
  testing::PeerProcess taker([&] {
    if (!testing::DropTo(uid)) return 126;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return errno;
    if (::syscall(SYS_pidfd_getfd, pidfd, number, 0) < 0) return errno;
    return 0;
  });
  return taker.Wait();
}

TEST_F(CompanionServiceTest, AProgramThatRunsTheSignedAppAfterConnectingIsRefused) {
  Start();
  const std::string app = App("endpoint", &maker_);
  const std::string racer_program = Copy(TRD_EXEC_RACE_TEST_PROGRAM, "racer");
  std::vector<sessions::SessionEndReason> ended;
  remote::ActiveSessions::Registration viewer = registry_.sessions->Register(
      "Operator", sessions::AllowedOperations::Control,
      [&](sessions::SessionEndReason r) { ended.push_back(r); }, true, "203.0.113.5");
  // The connected socket survives the exec in the app as well, or only the child keeps it.
  for (const char* mode : {"kept", "child"}) {
    SCOPED_TRACE(mode);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    base::UniqueDescriptor test_end(pair[0]);
    std::unique_ptr<Companion> racer;
    base::UniqueDescriptor connection;
    {
      // The daemon reads the peer only once the signed app runs in the place of the unsigned
      // program that connected.
      LoopHold hold(io_);
      racer = Run(racer_program, kConsoleUser, console_session_, "", {app, mode}, pair[1]);
      ::close(pair[1]);
      connection = base::UniqueDescriptor(ReceiveDescriptor(test_end.Get()));
      ASSERT_TRUE(connection.Valid());
      EXPECT_EQ(platform::process::ProcessReadings::Executable(racer->Pid()), app);
    }
    // The socket's holder says Hello and presses Stop. The daemon may have refused and closed
    // the connection before the writes, which then fail: what counts is that nothing of it is
    // carried out.
    (void)testing::WriteAll(connection.Get(), CompanionFrame([](auto& m) {
                              m.mutable_hello()->set_protocol_version(2);
                            }));
    (void)testing::WriteAll(connection.Get(), CompanionFrame([](auto& m) { m.mutable_stop(); }));
    EXPECT_EQ(FirstBytes(connection.Get()), "");
    EXPECT_TRUE(lines_->Logged(
        "2303 Companion connection refused as it was accepted: not Tovan Endpoint of the "
        "console's user (WrongProcess)."));
  }
  EXPECT_TRUE(ended.empty());
  EXPECT_FALSE(registry_.sessions->StopBlockedUntil().has_value());
}

TEST_F(CompanionServiceTest, EveryRequestIsCheckedAgain) {
  Start();
  const std::string app = App("endpoint", &maker_);
  struct Case {
    const char* name;
    // Makes the admitted app's next request not its own, or not of the app it was.
    std::function<void(Companion&)> change;
    // Sends the next request.
    std::function<void(Companion&)> stop;
  };
  base::UniqueDescriptor taken;
  const std::vector<Case> cases = {
      {"traced since",
       [](Companion& c) { EXPECT_EQ(::ptrace(PTRACE_SEIZE, c.Pid(), nullptr, nullptr), 0); },
       [](Companion& c) { c.Send("stop"); }},
      {"another process speaking on its socket",
       [&](Companion& c) {
         // A copy of the app's connection, taken as a process with the right to trace it can.
         platform::process::ProcessHandle pin = platform::process::ProcessHandle::Open(c.Pid());
         taken = base::UniqueDescriptor(static_cast<int>(
             ::syscall(SYS_pidfd_getfd, pin.Get(), CompanionSocketOf(c.Pid()), 0)));
         ASSERT_TRUE(taken.Valid());
       },
       [&](Companion&) {
         EXPECT_TRUE(
             testing::WriteAll(taken.Get(), CompanionFrame([](auto& m) { m.mutable_stop(); })));
       }},
      {"its code overwritten by another process of its user",
       [](Companion& c) {
         // An app that lets its user's processes in again (only its own code can) is written
         // into by one of them.
         c.Send("dumpable");
         ASSERT_EQ(c.NextStarting("dumpable"), "dumpable");
         EXPECT_EQ(OverwriteOneByteOfCode(c.Pid(), kConsoleUser), 0);
       },
       [](Companion& c) { c.Send("stop"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<sessions::SessionEndReason> ended;
    remote::ActiveSessions::Registration viewer = registry_.sessions->Register(
        "Operator", sessions::AllowedOperations::Control,
        [&](sessions::SessionEndReason r) { ended.push_back(r); }, true, "203.0.113.5");
    auto companion = Run(app, kConsoleUser, console_session_);
    companion->Send("connect");
    ASSERT_EQ(companion->Next(), "welcome 2");
    c.change(*companion);
    c.stop(*companion);
    EXPECT_EQ(companion->NextStarting("closed"), "closed");
    EXPECT_TRUE(lines_->Logged(Prefix(companion->Pid(), 2309) + "ended: ProtocolViolation."));
    EXPECT_TRUE(ended.empty());
    EXPECT_FALSE(registry_.sessions->StopBlockedUntil().has_value());
    taken.Reset();
  }
}

// The admitted app is out of reach of its user's other processes: they can neither write its
// code nor take its connection, and its requests are carried out.
TEST_F(CompanionServiceTest, TheAppsCodeAndConnectionAreOutOfItsUsersReach) {
  Start();
  std::vector<sessions::SessionEndReason> ended;
  remote::ActiveSessions::Registration viewer = registry_.sessions->Register(
      "Operator", sessions::AllowedOperations::Control,
      [&](sessions::SessionEndReason r) { ended.push_back(r); }, true, "203.0.113.5");
  auto app = Run(App("endpoint", &maker_), kConsoleUser, console_session_);
  app->Send("connect");
  ASSERT_EQ(app->Next(), "welcome 2");
  EXPECT_EQ(OverwriteOneByteOfCode(app->Pid(), kConsoleUser), EACCES);
  const int connection = CompanionSocketOf(app->Pid());
  ASSERT_GE(connection, 0);
  EXPECT_EQ(TakeDescriptor(app->Pid(), connection, kConsoleUser), EPERM);
  app->Send("stop");
  EXPECT_TRUE(lines_->Logged("2312 Stop pressed in Tovan Endpoint: 1 sessions ended."));
  EXPECT_EQ(ended.size(), 1u);
}

// Runs `act` once on each thread of the loop: each holds until all have come, so none runs it
// twice.
void OnEveryLoopThread(base::testing::IoThreads& io, std::function<void()> act) {
  auto arrived = std::make_shared<std::latch>(io.threads());
  auto done = std::make_shared<std::latch>(io.threads());
  for (int i = 0; i < io.threads(); ++i) {
    asio::post(io.io(), [arrived, done, act] {
      arrived->arrive_and_wait();
      act();
      done->count_down();
    });
  }
  done->wait();
}

// Without the kernel's socket diagnostics the daemon can't tell the code that connected, so even
// the genuine app is refused; the refusal says why, as a warning of its kind.
TEST_F(CompanionServiceTest, WithoutTheSocketDiagnosticsTheRefusalSaysWhy) {
  Start();
  // The daemon's threads move to a network namespace of their own, whose socket diagnostics
  // know none of the sockets of the test's.
  std::atomic<int> moved = 0;
  OnEveryLoopThread(io_, [&] { moved += ::unshare(CLONE_NEWNET) == 0; });
  ASSERT_EQ(moved.load(), io_.threads());
  auto app = Run(App("endpoint", &maker_), kConsoleUser, console_session_);
  app->Send("connect");
  EXPECT_EQ(app->Next(), "refused");
  const std::string refused =
      "2302 Companion connection refused as it was accepted: CallerRejected, TokenUnreadable.";
  ASSERT_TRUE(lines_->Logged(refused));
  const std::string failure = lines_->FailureOf(refused).value_or("");
  EXPECT_NE(failure.find("The kernel's socket diagnostics didn't name the peer's end of the "
                         "connection, so the code that connected can't be told."),
            std::string::npos)
      << failure;
  EXPECT_NE(failure.find(std::strerror(ENOENT)), std::string::npos) << failure;
  EXPECT_FALSE(lines_->HasId(2303));
}

TEST_F(CompanionServiceTest, AChangeOfConsoleUserEndsEveryConnection) {
  Start();
  std::string path = App("endpoint", &maker_);
  auto first = Run(path, kConsoleUser, console_session_);
  auto second = Run(path, kConsoleUser, console_session_);
  for (Companion* app : {first.get(), second.get()}) {
    app->Send("connect");
    EXPECT_EQ(app->Next(), "welcome 2");
    // The welcome is written before the daemon reads who owns the session; the change of the
    // console must come after that read, or the connection ends as one without a sign-in.
    ASSERT_TRUE(lines_->Logged(Prefix(app->Pid(), 2308) + "accepted."));
  }
  WriteRecord(kOtherUser, console_session_ + 1);
  for (Companion* app : {first.get(), second.get()}) {
    EXPECT_EQ(app->NextStarting("closed"), "closed");
    EXPECT_TRUE(lines_->Logged(Prefix(app->Pid(), 2310) +
                               "ended: the console moved to another session or account."));
  }
  // The app of the user now at the console isn't this one: it is refused when it comes back.
  auto again = Run(path, kConsoleUser, console_session_);
  again->Send("connect");
  EXPECT_EQ(again->Next(), "refused");
}

TEST_F(CompanionServiceTest, AFailingSocketIsOpenedAgainAndTheStopEndsConnectionsQuietly) {
  Start();
  SocketListener::FailAcceptsForTesting(
      IpcChannel::Companion,
      boost::asio::error::make_error_code(boost::asio::error::bad_descriptor));
  EXPECT_TRUE(lines_->Logged(
      "2311 The companion socket stopped accepting, or couldn't be made: it is opened again in 5 "
      "seconds."));
  EXPECT_TRUE(WaitUntil([&] {
    std::vector<std::string> got = lines_->Get();
    return std::count(got.begin(), got.end(), "2301 Listening on the companion socket.") == 2;
  }));
  auto app = Run(App("endpoint", &maker_), kConsoleUser, console_session_);
  app->Send("connect");
  EXPECT_EQ(app->Next(), "welcome 2");
  EXPECT_NE(app->NextStarting("status"), "");
  // The daemon stops: the connection ends without an end of its own in the log.
  io_.Run(service_->StopAsync({}));
  service_.reset();
  EXPECT_EQ(app->NextStarting("closed"), "closed");
  EXPECT_FALSE(lines_->HasId(2309));
  EXPECT_FALSE(lines_->HasId(2310));
  EXPECT_FALSE(lines_->HasId(2304));
}

}  // namespace
}  // namespace trd::daemon::ipc
