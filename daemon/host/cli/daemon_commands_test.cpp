#include "daemon/host/cli/daemon_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "base/test_wait.h"
#include "daemon/host/cli/access_key_prompt.h"
#include "daemon/host/cli/enroll_flow.h"
#include "daemon/host/cli/testing/memory_writer.h"
#include "daemon/host/cli/testing/scripted_terminal.h"
#include "daemon/ipc/testing/control_server.h"
#include "daemon/remote/access_key.h"
#include "daemon/remote/testing/session_fakes.h"

namespace trd::daemon::host::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ipc::ControlHandlers;
using ipc::testing::ControlServer;
using testing::MemoryWriter;
using testing::ScriptedTerminal;

// Pauses that take no time: a waiting period of 60 s passes at once.
class InstantTime final : public IWaitTime {
 public:
  std::chrono::steady_clock::time_point Now() const override { return now_; }
  void Pause(std::chrono::steady_clock::duration span, base::CancellationToken token) override {
    token.ThrowIfCancellationRequested();
    now_ += span;
    ++pauses;
  }
  int pauses = 0;

 private:
  std::chrono::steady_clock::time_point now_{1h};
};

// The terminal a flow opens, closes and opens again: one script behind them all.
class SharedTerminal final : public ipc::ISecretTerminal {
 public:
  explicit SharedTerminal(std::shared_ptr<ScriptedTerminal> t) : t_(std::move(t)) {}
  void Write(std::string_view text) override { t_->Write(text); }
  void WriteLine(std::string_view text) override { t_->WriteLine(text); }
  std::optional<base::SecretBytes> ReadLineCore() override { return t_->ReadLineCore(); }
  std::optional<base::SecretBytes> ReadSecret(std::string_view p) override {
    return t_->ReadSecret(p);
  }
  bool ClearScreen() override { return t_->ClearScreen(); }

 private:
  std::shared_ptr<ScriptedTerminal> t_;
};

// The key shown on the screen, as the person reads it.
std::string ShownKey(const std::string& screen) {
  std::smatch m;
  static const std::regex kKey("\n    ([0-9A-Z]{4}(-[0-9A-Z]{4}){6})\n");
  return std::regex_search(screen, m, kKey) ? m[1].str() : std::string();
}

class DaemonCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the client checks that the server is root's";
    char tmpl[] = "/tmp/trd-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    path_ = dir_ + "/control.sock";
  }
  void TearDown() override {
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The daemon's side: the status below, enrollment and the access key recorded.
  void Serve(std::chrono::steady_clock::duration hold_limit = 1h) {
    server_.emplace(path_, [this, hold_limit] {
      ControlHandlers h;
      h.Status = [this] {
        std::lock_guard lock(mutex_);
        return status_;
      };
      h.Enroll = [this](std::string token, ipc::AccessKeyBytes key,
                        base::CancellationToken) -> asio::awaitable<pb::EnrollOutcome> {
        std::lock_guard lock(mutex_);
        calls_.push_back("enroll " + token + (key ? " with a key" : ""));
        if (key) kept_key_.assign(key->begin(), key->end());
        co_return enroll_outcome_;
      };
      h.EnrollRemovingAccessKey =
          [this](std::string token, base::CancellationToken) -> asio::awaitable<pb::EnrollOutcome> {
        std::lock_guard lock(mutex_);
        calls_.push_back("enroll " + token + " removing the key");
        co_return enroll_outcome_;
      };
      h.AccessKeyId = [this]() -> std::optional<std::string> { return key_id_; };
      if (keeps_keys_) {
        h.AccessKey = [this](ipc::AccessKeyBytes key,
                             base::CancellationToken) -> asio::awaitable<pb::AccessKeyResponse> {
          std::lock_guard lock(mutex_);
          calls_.push_back(std::string(key ? "set" : "remove") +
                           (registry_.sessions->AccessKeyShown() ? " while held" : ""));
          if (key) kept_key_.assign(key->begin(), key->end());
          pb::AccessKeyResponse r;
          r.set_outcome(key ? pb::ACCESS_KEY_OUTCOME_SET : pb::ACCESS_KEY_OUTCOME_REMOVED);
          r.set_key_id("00112233aabbccdd");
          co_return r;
        };
        h.AccessKeyIfNone = [this](
                                std::span<const uint8_t>,
                                base::CancellationToken) -> asio::awaitable<pb::AccessKeyResponse> {
          std::lock_guard lock(mutex_);
          calls_.push_back("set if none");
          pb::AccessKeyResponse r;
          r.set_outcome(pb::ACCESS_KEY_OUTCOME_ALREADY_SET);
          co_return r;
        };
        h.RemoveAccessKeyEndingProtection =
            [this](base::CancellationToken) -> asio::awaitable<pb::AccessKeyResponse> {
          std::lock_guard lock(mutex_);
          calls_.push_back("remove ending protection");
          pb::AccessKeyResponse r;
          r.set_outcome(pb::ACCESS_KEY_OUTCOME_REMOVED);
          co_return r;
        };
      }
      h.HoldForAccessKey = ControlHandlers::ForAccessKeyHold(registry_.sessions);
      h.AccessKeyHoldLimit = hold_limit;
      return h;
    });
  }

  // Standard input holding `bytes`, ended.
  void Pipe(const std::string& bytes) { input_ = bytes; }

  DaemonCommands Commands() {
    CommandEnvironment environment;
    environment.NewClient = [this] {
      return ipc::SocketControlClient(ControlServer::ConnectTo(path_));
    };
    environment.Terminal = [this]() -> std::unique_ptr<ipc::ISecretTerminal> {
      if (!has_terminal_) return nullptr;
      return std::make_unique<SharedTerminal>(terminal_);
    };
    environment.Input = [this]() -> std::unique_ptr<InputStream> {
      int fds[2];
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      (void)!::write(fds[1], input_.data(), input_.size());
      ::close(fds[1]);
      return std::make_unique<DescriptorInput>(base::UniqueDescriptor(fds[0]));
    };
    environment.InputRedirected = [this] { return redirected_; };
    environment.Time = time_;
    return DaemonCommands(runtime_, std::move(environment));
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::string dir_, path_;
  std::optional<ControlServer> server_;
  remote::testing::MemoryRegistry registry_;
  std::mutex mutex_;
  pb::StatusResponse status_;
  pb::EnrollOutcome enroll_outcome_ = pb::ENROLL_OUTCOME_ENROLLED;
  std::optional<std::string> key_id_;
  bool keeps_keys_ = true;
  std::vector<std::string> calls_;
  std::vector<uint8_t> kept_key_;
  std::string input_;
  bool redirected_ = true;
  bool has_terminal_ = true;
  std::shared_ptr<ScriptedTerminal> terminal_ = std::make_shared<ScriptedTerminal>();
  std::shared_ptr<InstantTime> time_ = std::make_shared<InstantTime>();
  CliRuntime runtime_;
  MemoryWriter out_, err_;
};

TEST_F(DaemonCommandsTest, StatusPrintsTheReportOrWhyNot) {
  // No daemon: one attempt, no pause.
  DaemonCommands commands = Commands();
  EXPECT_EQ(commands.Status(out_, err_, {}), 3);
  EXPECT_EQ(err_.Text(), "Tovan Remote Desktop isn't running. Restart the computer to start it.\n");
  EXPECT_EQ(time_->pauses, 0);

  status_.set_agent_version("1.2.3.4");
  status_.set_enrollment(pb::ENROLLMENT_STATE_ENROLLED);
  Serve();
  EXPECT_EQ(commands.Status(out_, err_, {}), 0);
  EXPECT_EQ(out_.Text().rfind("Version:         1.2.3.4\nEnrollment:      enrolled\n", 0), 0u);
  EXPECT_EQ(out_.Text().back(), '\n');
}

TEST_F(DaemonCommandsTest, AStatusThatNeverComesEndsInTime) {
  server_.emplace(path_, [](ipc::UnixSocket socket) -> asio::awaitable<void> {
    co_await ipc::Handshake::ReadHelloAsync(socket, ipc::IpcChannel::Control, {});
    co_await ipc::Handshake::WriteWelcomeAsync(socket, ipc::IpcChannel::Control, {});
    uint8_t byte;
    co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
    asio::steady_timer never(socket.get_executor(), 1h);
    co_await never.async_wait(asio::use_awaitable);
  });
  DaemonCommands commands = Commands();
  base::CancellationSource limit(100ms);
  EXPECT_EQ(commands.Status(out_, err_, limit.Token()), 1);
  EXPECT_EQ(err_.Text(), "Tovan Remote Desktop didn't answer in time. Run status to check it.\n");
}

TEST_F(DaemonCommandsTest, EnrollSendsThePipedToken) {
  Serve();
  DaemonCommands commands = Commands();
  Pipe("\xEF\xBB\xBFtoken-123\r\n");
  EXPECT_EQ(commands.Enroll(false, out_, err_), 0);
  EXPECT_EQ(out_.Text(), "This computer is enrolled.\n");
  EXPECT_EQ(Calls(), std::vector<std::string>{"enroll token-123"});

  // A refused token, and a busy enrollment.
  enroll_outcome_ = pb::ENROLL_OUTCOME_TOKEN_REJECTED;
  EXPECT_EQ(commands.Enroll(false, out_, err_), 6);
  enroll_outcome_ = pb::ENROLL_OUTCOME_BUSY;
  EXPECT_EQ(commands.Enroll(false, out_, err_), 7);
  EXPECT_NE(err_.Text().find("Another enrollment is running. Try again when it has finished.\n"),
            std::string::npos);
}

TEST_F(DaemonCommandsTest, BadInputIsRefusedBeforeTheDaemonIsAsked) {
  Serve();
  DaemonCommands commands = Commands();
  const std::pair<std::string, int> inputs[] = {
      {"", 6}, {std::string(1025, 't') + "\n", 6}, {"to ken\n", 6}, {"\xff\xfe\n", 6}};
  for (const auto& [input, code] : inputs) {
    Pipe(input);
    EXPECT_EQ(commands.Enroll(false, out_, err_), code);
  }
  Pipe("token\nnot-a-key\n");
  EXPECT_EQ(commands.EnrollWithKeyInput(out_, err_), 2);
  Pipe("short\n");
  EXPECT_EQ(commands.AccessKeyWithInput(false, out_, err_), 2);
  redirected_ = false;
  EXPECT_EQ(commands.Enroll(false, out_, err_), 2);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(DaemonCommandsTest, ReEnrollingAMacWithAKeyAsksWhetherToRemoveIt) {
  status_.set_enrollment(pb::ENROLLMENT_STATE_ENROLLED);
  status_.set_access_key_id("00aa11bb22cc33dd");
  key_id_ = "00aa11bb22cc33dd";
  Serve();
  DaemonCommands commands = Commands();
  Pipe("token-1\n");
  terminal_->lines = {"yes"};
  EXPECT_EQ(commands.Enroll(false, out_, err_), 0);
  EXPECT_EQ(Calls().back(), "enroll token-1 removing the key");
  EXPECT_NE(terminal_->Screen().find("This computer has an access key (ID 00aa11bb22cc33dd)"),
            std::string::npos);

  // Kept (Enter), or nobody to ask: the key stays and the text says so.
  for (bool terminal : {true, false}) {
    has_terminal_ = terminal;
    terminal_->lines = {""};
    Pipe("token-2\n");
    MemoryWriter out;
    EXPECT_EQ(commands.Enroll(false, out, err_), 0);
    EXPECT_EQ(Calls().back(), "enroll token-2");
    EXPECT_EQ(out.Text(),
              "This computer is enrolled. It keeps its access key (ID 00aa11bb22cc33dd): every "
              "remote session still has to prove it. To remove it, run access-key remove at the "
              "computer.\n");
  }
}

TEST_F(DaemonCommandsTest, ReportingTheOutcome) {
  DaemonCommands commands = Commands();
  // Not running: attempts within 60 s, then "notRunning".
  Pipe("token-1\n");
  EXPECT_EQ(commands.EnrollReportingOutcome(false, out_, err_), 3);
  EXPECT_EQ(out_.Text(), "notRunning\n");
  EXPECT_EQ(err_.Text(), "Tovan Remote Desktop isn't running. Restart the computer to start it.\n");
  EXPECT_EQ(time_->pauses, 60);

  // A key the daemon didn't keep.
  Serve();
  const base::SecretBytes key = remote::AccessKey::New();
  Pipe("token-1\n" + remote::AccessKey::Format(key.Span()) + "\n");
  MemoryWriter out, err;
  EXPECT_EQ(commands.EnrollReportingOutcome(true, out, err), 1);
  EXPECT_EQ(out.Text(), "accessKeyNotKept\n");
  EXPECT_EQ(Calls().back(), "enroll token-1 with a key");
  EXPECT_EQ(kept_key_, std::vector<uint8_t>(key.data(), key.data() + 16));

  // Enrolled, the outcome on standard output and the text on standard error.
  key_id_ = "0011";
  MemoryWriter out2, err2;
  Pipe("token-2\n");
  EXPECT_EQ(commands.EnrollReportingOutcome(false, out2, err2), 0);
  EXPECT_EQ(out2.Text(), "enrolled\n");
  EXPECT_EQ(err2.Text().rfind("This computer is enrolled.", 0), 0u);

  // Input that isn't a token never reaches the daemon.
  MemoryWriter out3, err3;
  Pipe("\n\n");
  EXPECT_EQ(commands.EnrollReportingOutcome(false, out3, err3), 6);
  EXPECT_EQ(out3.Text(), "tokenRejected\n");
}

TEST_F(DaemonCommandsTest, AccessKeySetShowsTheKeyWhileSessionsAreHeldOff) {
  Serve();
  DaemonCommands commands = Commands();
  bool held_while_shown = false;
  terminal_->lines = {""};  // Enter at the introduction
  terminal_->before_secret = [&] {
    held_while_shown = registry_.sessions->AccessKeyShown();
    terminal_->lines.push_back(ShownKey(terminal_->Screen()));
  };
  EXPECT_EQ(commands.AccessKey(false, out_, err_), 0);
  EXPECT_TRUE(held_while_shown);
  EXPECT_EQ(out_.Text(),
            "The access key is set (ID 00112233aabbccdd): every remote session to this computer "
            "must prove it.\n");
  // Sent after the hold ended, and the key the daemon got is the one shown.
  EXPECT_EQ(Calls(), std::vector<std::string>{"set"});
  std::optional<base::SecretBytes> shown = remote::AccessKey::Parse(ShownKey(terminal_->Screen()));
  ASSERT_TRUE(shown);
  EXPECT_EQ(kept_key_, std::vector<uint8_t>(shown->data(), shown->data() + 16));
  EXPECT_FALSE(registry_.sessions->AccessKeyShown());
  EXPECT_NE(terminal_->Screen().find("<clear>The access key is confirmed and cleared"),
            std::string::npos);
}

TEST_F(DaemonCommandsTest, AccessKeySetWhenItCantBeShown) {
  DaemonCommands commands = Commands();
  // No daemon: refused at once, after the introduction.
  terminal_->lines = {""};
  EXPECT_EQ(commands.AccessKey(false, out_, err_), 1);
  EXPECT_EQ(err_.Text(),
            "Tovan Remote Desktop isn't running. Restart the computer to start it.\nThe access key "
            "wasn't shown: nothing was changed.\n");
  EXPECT_EQ(time_->pauses, 0);

  // End of input at the first prompt asks nothing of the daemon.
  Serve();
  MemoryWriter err;
  EXPECT_EQ(commands.AccessKey(false, out_, err), 1);
  EXPECT_EQ(err.Text(), "The access key wasn't confirmed: nothing was changed.\n");
  EXPECT_EQ(server_->Connections(), 0);

  // No terminal.
  has_terminal_ = false;
  MemoryWriter err2;
  EXPECT_EQ(commands.AccessKey(false, out_, err2), 1);
  EXPECT_EQ(err2.Text(),
            "There is no terminal to show the access key on: run the command in one at the "
            "computer. Nothing was changed.\n");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(DaemonCommandsTest, AHoldTheDaemonEndsExpiresTheKey) {
  Serve(/*hold_limit=*/30ms);
  DaemonCommands commands = Commands();
  terminal_->lines = {""};
  terminal_->before_secret = [&] {
    // The person is still typing when the daemon ends the hold.
    EXPECT_TRUE(base::testing::WaitUntil([&] { return !registry_.sessions->AccessKeyShown(); }));
    EXPECT_TRUE(base::testing::WaitUntil([&] {
      return terminal_->Screen().find(AccessKeyPrompt::kTooLongText) != std::string::npos;
    }));
    terminal_->lines.push_back(ShownKey(terminal_->Screen()));
  };
  EXPECT_EQ(commands.AccessKey(false, out_, err_), 1);
  EXPECT_EQ(err_.Text(), "The access key wasn't confirmed: nothing was changed.\n");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(DaemonCommandsTest, AccessKeyRemoval) {
  status_.set_active_session_count(1);
  Serve();
  DaemonCommands commands = Commands();
  terminal_->lines = {"no"};
  EXPECT_EQ(commands.AccessKey(true, out_, err_), 1);
  EXPECT_EQ(err_.Text(), "The removal wasn't confirmed: the access key stays.\n");
  EXPECT_NE(terminal_->Screen().find("A remote session is connected. Removing the key ends it"),
            std::string::npos);

  terminal_->lines = {"yes"};
  EXPECT_EQ(commands.AccessKey(true, out_, err_), 0);
  EXPECT_EQ(out_.Text(),
            "The access key is removed: remote sessions to this computer no longer prove one.\n");

  EXPECT_EQ(commands.AccessKeyRemoveConfirmed(out_, err_), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"remove", "remove ending protection"}));

  has_terminal_ = false;
  MemoryWriter err;
  EXPECT_EQ(commands.AccessKey(true, out_, err), 1);
  EXPECT_EQ(err.Text(),
            "There is no terminal to confirm the removal on: run the command in one at the "
            "computer. The access key stays.\n");
}

TEST_F(DaemonCommandsTest, AccessKeyFromStandardInput) {
  Serve();
  DaemonCommands commands = Commands();
  const base::SecretBytes key = remote::AccessKey::New();
  std::string text = remote::AccessKey::Format(key.Span());
  Pipe(text + "\r\n");
  EXPECT_EQ(commands.AccessKeyWithInput(false, out_, err_), 0);
  EXPECT_EQ(kept_key_, std::vector<uint8_t>(key.data(), key.data() + 16));
  Pipe(text + "\n");
  EXPECT_EQ(commands.AccessKeyWithInput(true, out_, err_), 6);
  EXPECT_NE(err_.Text().find("The access key wasn't set: this computer is protected already"),
            std::string::npos);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"set", "set if none"}));

  // A daemon that keeps no key.
  keeps_keys_ = false;
  server_.reset();
  Serve();
  MemoryWriter err;
  Pipe(text + "\n");
  EXPECT_EQ(commands.AccessKeyWithInput(false, out_, err), 1);
  EXPECT_EQ(err.Text(),
            "The running Tovan Remote Desktop keeps no access key: it is older than this command. "
            "Restart the computer, then try again.\n");
}

TEST_F(DaemonCommandsTest, EnrollWithANewAccessKey) {
  key_id_ = "77";
  Serve();
  DaemonCommands commands = Commands();
  Pipe("token-9\n");
  terminal_->lines = {""};
  terminal_->before_secret = [&] { terminal_->lines.push_back(ShownKey(terminal_->Screen())); };
  EXPECT_EQ(commands.Enroll(true, out_, err_), 0);
  EXPECT_EQ(Calls(), std::vector<std::string>{"enroll token-9 with a key"});
  std::optional<base::SecretBytes> shown = remote::AccessKey::Parse(ShownKey(terminal_->Screen()));
  ASSERT_TRUE(shown);
  EXPECT_EQ(kept_key_, std::vector<uint8_t>(shown->data(), shown->data() + 16));

  // Without a terminal nothing is read or sent.
  has_terminal_ = false;
  MemoryWriter err;
  EXPECT_EQ(commands.Enroll(true, out_, err), 1);
  EXPECT_EQ(err.Text(), std::string(EnrollFlow::kNoTerminalText) + "\n");
  EXPECT_EQ(Calls().size(), 1u);
}

}  // namespace
}  // namespace trd::daemon::host::cli
