#include "daemon/support/support_file_command.h"
#include "daemon/host/cli/testing/memory_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "base/asio_cancellation.h"
#include "base/test_support.h"
#include "daemon/host/interop/failure.h"
#include "daemon/host/testing/temp_dir.h"
#include "daemon/ipc/testing/control_server.h"
#include "daemon/support/support_file_verb.h"
#include "daemon/support/testing/support_file_reading.h"

namespace trd::daemon::support {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::testing::IoThreads;
using host::testing::TempDir;

const UtcTime kCollected = sys_days(2026y / March / 4) + 5h + 6min + 7s;
const std::string kName = "Tovan_Remote_Desktop_macOS_Log_20260304T050607Z.sf";

using Lines = host::cli::testing::MemoryWriter;

// A box that cancels a source once it has sealed its first block.
class CancellingBox final : public ISealedBox {
 public:
  CancellingBox(std::unique_ptr<ISealedBox> inner, base::CancellationSource& cancel)
      : inner_(std::move(inner)), cancel_(cancel) {}
  int32_t Overhead() const override { return inner_->Overhead(); }
  void Seal(std::span<const uint8_t> message, std::span<uint8_t> sealed) const override {
    inner_->Seal(message, sealed);
    cancel_.Cancel();
  }

 private:
  std::unique_ptr<ISealedBox> inner_;
  base::CancellationSource& cancel_;
};

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class SupportFileCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::BindTestSodium();
    fs::create_directories(dir_ / "logs");
    fs::create_directories(dir_ / "out");
    WriteFile(dir_ / "logs/daemon.log", "connected from 10.1.2.3 for /Users/ann/x\n");
    std::shared_ptr<SupportSources> s = std::make_shared<SupportSources>();
    s->IsRoot = true;
    s->Summary = [](UtcTime collected) {
      MacSupportSummary summary;
      summary.Collected = collected;
      summary.AgentVersion = "1.2.3.4";
      return summary;
    };
    s->Status = [this](base::CancellationToken) -> asio::awaitable<StatusText> {
      ++status_calls_;
      co_return status_;
    };
    s->Logs = {dir_ / "logs/daemon.log", dir_ / "none/missing.log"};
    s->CrashFolders = {};
    s->UnifiedLog = [this](base::CancellationToken cancel) -> asio::awaitable<std::string> {
      if (unified_waits_) {
        unified_started_ = true;
        co_await base::WaitAsync(cancel);
        base::ThrowCancelled();
      }
      co_return "indicator at 192.168.0.9\n";
    };
    s->Masking = [](base::CancellationToken) -> asio::awaitable<std::shared_ptr<SupportMasking>> {
      co_return std::make_shared<SupportMasking>(std::vector<std::string>{"lab-mac"});
    };
    s->NewBox = [this]() -> std::unique_ptr<ISealedBox> {
      if (box_failure_) std::rethrow_exception(box_failure_);
      auto box = std::make_unique<SealedBox>(testing::TestPublicKey());
      if (cancel_when_sealed_) return std::make_unique<CancellingBox>(std::move(box), cancel_);
      return box;
    };
    s->Clock = [] { return kCollected; };
    sources_ = s;
  }

  int Run(std::optional<std::string> folder) {
    return io_.Run(SupportFileCommand::RunAsync(std::move(folder), sources_, output_, error_,
                                                cancel_.Token()));
  }

  testing::ReadArchive Archive(const std::string& path) {
    const std::optional<std::vector<uint8_t>> plain =
        testing::OpenSealed(testing::ReadFileBytes(path));
    if (!plain) return testing::ReadArchive{{}, {}, false, "doesn't open with the test key"};
    return testing::ReadZip(*plain);
  }

  TempDir dir_;
  IoThreads io_;
  std::shared_ptr<SupportSources> sources_;
  StatusText status_{"Status: running\n", 0};
  std::atomic<int> status_calls_ = 0;
  std::atomic<bool> unified_waits_ = false;
  std::atomic<bool> unified_started_ = false;
  std::exception_ptr box_failure_;
  bool cancel_when_sealed_ = false;
  base::CancellationSource cancel_;
  Lines output_, error_;
};

TEST_F(SupportFileCommandTest, TheFileIsWrittenSealedWithEveryEntryInOrder) {
  ASSERT_EQ(Run(dir_ / "out/"), 0) << error_.Text();
  EXPECT_EQ(output_.Text(),
            "Collecting the logs: the unified log can take a minute.\n"
            "Support file written: " +
                (dir_ / "out/") + kName +
                "\n"
                "Encrypted: only Quenlark can open it. Send it to Quenlark with your case.\n");
  EXPECT_EQ(error_.Text(), "");
  EXPECT_EQ(Names(dir_ / "out"), std::vector<std::string>{kName});
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "out/" + kName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const testing::ReadArchive read = Archive(dir_ / "out/" + kName);
  ASSERT_TRUE(read.Failure.empty()) << read.Failure;
  EXPECT_TRUE(read.UnzipTestPassed);
  EXPECT_EQ(read.Names, (std::vector<std::string>{"agent.txt", "status.txt", "logs/daemon.log",
                                                  "unified.txt"}));
  EXPECT_TRUE(
      read.Entries.at("agent.txt").Text.starts_with("Collected:       2026-03-04T05:06:07Z\n"));
  EXPECT_EQ(read.Entries.at("status.txt").Text, "Status: running\n");
  EXPECT_EQ(read.Entries.at("logs/daemon.log").Text, "connected from <ip> for /Users/<user>/x\n");
  EXPECT_EQ(read.Entries.at("unified.txt").Text, "indicator at <ip>\n");
}

TEST_F(SupportFileCommandTest, NoStatusIsNoFailure) {
  status_ = {"Tovan Remote Desktop isn't running. Restart the computer to start it.", 3};
  ASSERT_EQ(Run(dir_ / "out"), 0) << error_.Text();
  EXPECT_EQ(Archive(dir_ / "out/" + kName).Entries.at("status.txt").Text,
            "No status: Tovan Remote Desktop isn't running. Restart the computer to start it.\n");
}

TEST_F(SupportFileCommandTest, FoldersTheFileMayNotGoTo) {
  EXPECT_EQ(Run(dir_ / "missing"), 1);
  EXPECT_EQ(error_.Text(), "No folder at " + (dir_ / "missing") + ": name one that exists.\n");

  fs::create_directory_symlink(dir_ / "out", dir_ / "link");
  Lines e1;
  EXPECT_EQ(io_.Run(SupportFileCommand::RunAsync(dir_ / "link", sources_, output_, e1, {})), 1);
  EXPECT_EQ(e1.Text(), "The folder is a link: " + (dir_ / "link") +
                           " Name the folder itself, one of the account's own.\n");

  // Another account's folder, writable or not, is refused; the text names whom it is for.
  ASSERT_EQ(::chown((dir_ / "out").c_str(), 4321, 4321), 0);
  ::chmod((dir_ / "out").c_str(), 0777);
  Lines e2;
  EXPECT_EQ(io_.Run(SupportFileCommand::RunAsync(dir_ / "out", sources_, output_, e2, {})), 1);
  EXPECT_EQ(e2.Text(), (dir_ / "out") +
                           " isn't a folder of the account the file is for (root): name a folder "
                           "it owns.\n");
  auto as_ann = std::make_shared<SupportSources>(*sources_);
  as_ann->Invoker = SupportInvoker{501, 20, dir_.Path()};
  Lines e3;
  EXPECT_EQ(io_.Run(SupportFileCommand::RunAsync(dir_ / "out", as_ann, output_, e3, {})), 1);
  EXPECT_EQ(e3.Text(), (dir_ / "out") +
                           " isn't a folder of the account the file is for (user 501): name a "
                           "folder it owns.\n");
  EXPECT_TRUE(Names(dir_ / "out").empty());
  EXPECT_EQ(status_calls_, 0);
}

TEST_F(SupportFileCommandTest, NotRootOrNoAccountToWriteFor) {
  auto not_root = std::make_shared<SupportSources>(*sources_);
  not_root->IsRoot = false;
  EXPECT_EQ(io_.Run(SupportFileCommand::RunAsync(dir_ / "out", not_root, output_, error_, {})), 4);
  EXPECT_EQ(error_.Text(), "Run this with sudo.\n");
  EXPECT_EQ(output_.Text(), "");
  Lines e;
  EXPECT_EQ(io_.Run(SupportFileCommand::RunAsync(std::nullopt, sources_, output_, e, {})), 1);
  EXPECT_EQ(e.Text(),
            "Not run with sudo from an account, so there is no desktop to write to: name the "
            "folder to write the support file to.\n");
  EXPECT_EQ(status_calls_, 0);
}

TEST_F(SupportFileCommandTest, TheAccountsDesktopAndTheFileGivenToIt) {
  const std::string home = dir_ / "home";
  fs::create_directories(home + "/Desktop");
  ASSERT_EQ(::chown((home + "/Desktop").c_str(), 501, 20), 0);
  auto as_ann = std::make_shared<SupportSources>(*sources_);
  as_ann->Invoker = SupportInvoker{501, 20, home + "/"};
  ASSERT_EQ(io_.Run(SupportFileCommand::RunAsync(std::nullopt, as_ann, output_, error_, {})), 0)
      << error_.Text();
  const std::string file = home + "/Desktop/" + kName;
  EXPECT_NE(output_.Text().find("Support file written: " + file + "\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 501u);
  EXPECT_EQ(st.st_gid, 20u);
}

TEST_F(SupportFileCommandTest, ASecondFileInTheSameSecondLeavesTheFirst) {
  ASSERT_EQ(Run(dir_ / "out"), 0);
  const std::vector<uint8_t> first = testing::ReadFileBytes(dir_ / "out/" + kName);
  Lines e;
  EXPECT_EQ(io_.Run(SupportFileCommand::RunAsync(dir_ / "out", sources_, output_, e, {})), 1);
  EXPECT_EQ(e.Text(), "The support file couldn't be written to " + (dir_ / "out") +
                          ": name another folder.\n");
  EXPECT_EQ(Names(dir_ / "out"), std::vector<std::string>{kName});
  EXPECT_EQ(testing::ReadFileBytes(dir_ / "out/" + kName), first);
}

TEST_F(SupportFileCommandTest, StoppedWhileTheLogIsReadRemovesTheFile) {
  unified_waits_ = true;
  auto running = io_.Start(
      SupportFileCommand::RunAsync(dir_ / "out", sources_, output_, error_, cancel_.Token()));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return unified_started_.load(); }));
  EXPECT_EQ(Names(dir_ / "out"), std::vector<std::string>{kName});  // there, still empty
  cancel_.Cancel();
  ASSERT_TRUE(base::testing::Ready(running));
  EXPECT_EQ(running.get(), 1);
  EXPECT_EQ(error_.Text(),
            "Stopped, or collecting the logs took too long: no support file was written. Run "
            "support-file again.\n");
  EXPECT_TRUE(Names(dir_ / "out").empty());
}

TEST_F(SupportFileCommandTest, ACancellationAfterTheLastBlockStillRemovesTheFile) {
  cancel_when_sealed_ = true;
  EXPECT_EQ(Run(dir_ / "out"), 1);
  EXPECT_NE(error_.Text().find("Stopped, or collecting the logs took too long"), std::string::npos);
  EXPECT_TRUE(Names(dir_ / "out").empty());
}

TEST_F(SupportFileCommandTest, EncryptionThatCantStartTouchesNoFile) {
  const std::pair<std::exception_ptr, std::string> cases[] = {
      {std::make_exception_ptr(LibraryNotFoundException("gone")),
       "The support file couldn't be encrypted: Tovan Remote Desktop is missing a file. Generate "
       "an install command in Tovan Network and run it, then try again.\n"},
      {std::make_exception_ptr(CryptographicException("libsodium couldn't initialize.")),
       "The support file couldn't be encrypted. Restart the computer, then try again.\n"},
  };
  for (const auto& [failure, text] : cases) {
    box_failure_ = failure;
    Lines e;
    EXPECT_EQ(io_.Run(SupportFileCommand::RunAsync(dir_ / "out", sources_, output_, e, {})), 1);
    EXPECT_EQ(e.Text(), text);
    EXPECT_TRUE(Names(dir_ / "out").empty());
  }
}

TEST_F(SupportFileCommandTest, TheStatusHasThirtySecondsOfItsOwn) {
  auto slow = std::make_shared<SupportSources>(*sources_);
  slow->StatusTimeout = 100ms;
  slow->Status = [](base::CancellationToken cancel) -> asio::awaitable<StatusText> {
    co_await base::WaitAsync(cancel);
    base::ThrowCancelled();
  };
  EXPECT_EQ(io_.Run(SupportFileCommand::StatusAsync(slow, {})),
            (StatusText{"The daemon didn't answer in time.", 1}));
  base::CancellationSource mine;
  mine.Cancel();
  EXPECT_THROW(io_.Run(SupportFileCommand::StatusAsync(slow, mine.Token())),
               boost::system::system_error);
}

// The command line's status query against a daemon that welcomes and then says nothing: the
// collection's own time limit speaks, not the status verb's text.
TEST_F(SupportFileCommandTest, ADaemonThatNeverAnswersHasNoStatusInTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "the client checks that the server is root's";
  TempDir sockets;
  const std::string path = sockets / "control.sock";
  ipc::testing::ControlServer silent(path, [](ipc::UnixSocket socket) -> asio::awaitable<void> {
    co_await ipc::Handshake::ReadHelloAsync(socket, ipc::IpcChannel::Control, {});
    co_await ipc::Handshake::WriteWelcomeAsync(socket, ipc::IpcChannel::Control, {});
    asio::steady_timer never(socket.get_executor(), 1h);
    co_await never.async_wait(asio::use_awaitable);
  });
  host::cli::CommandEnvironment environment;
  environment.NewClient = [path] {
    return ipc::SocketControlClient(ipc::testing::ControlServer::ConnectTo(path));
  };
  environment.Terminal = [] { return std::unique_ptr<ipc::ISecretTerminal>(); };
  environment.Input = [] { return std::unique_ptr<host::cli::InputStream>(); };
  environment.InputRedirected = [] { return false; };
  environment.Time = std::make_shared<host::cli::SystemWaitTime>();
  host::cli::CliRuntime runtime;
  host::cli::DaemonCommands commands(runtime, std::move(environment));
  auto sources = std::make_shared<SupportSources>(*sources_);
  sources->Status = SupportFileVerb::StatusOf(commands);
  sources->StatusTimeout = 200ms;
  const std::vector<SupportBundleFile> entries =
      io_.Run(SupportFileCommand::CollectAsync(sources, kCollected, {}));
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[1].Name, "status.txt");
  EXPECT_EQ(entries[1].Text, "No status: The daemon didn't answer in time.\n");
}

TEST_F(SupportFileCommandTest, TheIndicatorsFileInMemory) {
  std::vector<std::exception_ptr> failures;
  auto failed = [&](std::exception_ptr e) { failures.push_back(e); };
  std::optional<SupportFileMade> made =
      io_.Run(SupportFileCommand::MakeAsync(sources_, failed, {}));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->FileName, kName);
  const std::optional<std::vector<uint8_t>> plain = testing::OpenSealed(made->Content);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(made->Content.size(), plain->size() + 48 * ((plain->size() + 1'048'575) / 1'048'576));
  EXPECT_EQ(testing::ReadZip(*plain).Names.size(), 4u);
  EXPECT_TRUE(failures.empty());

  auto not_root = std::make_shared<SupportSources>(*sources_);
  not_root->IsRoot = false;
  EXPECT_EQ(io_.Run(SupportFileCommand::MakeAsync(not_root, failed, {})), std::nullopt);
  box_failure_ = std::make_exception_ptr(LibraryNotFoundException("gone"));
  EXPECT_EQ(io_.Run(SupportFileCommand::MakeAsync(sources_, failed, {})), std::nullopt);
  ASSERT_EQ(failures.size(), 2u);
  try {
    std::rethrow_exception(failures[0]);
  } catch (const AccessDeniedException& e) {
    EXPECT_STREQ(e.what(), "The support file reads root's logs, and this process isn't root.");
  }
  // The caller's own cancellation passes on.
  box_failure_ = nullptr;
  unified_waits_ = true;
  base::CancellationSource mine;
  auto running = io_.Start(SupportFileCommand::MakeAsync(sources_, failed, mine.Token()));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return unified_started_.load(); }));
  mine.Cancel();
  ASSERT_TRUE(base::testing::Ready(running));
  EXPECT_THROW(running.get(), boost::system::system_error);
  EXPECT_EQ(failures.size(), 2u);
}

class ReadEndTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ReadEndTest, TheEndOfAFileDecoded) {
  std::string big(10 * 1048576, 'a');
  big.replace(big.size() - 4'194'304, 1, "B");
  WriteFile(dir_ / "big", big);
  const std::optional<std::string> end = SupportFileCommand::ReadEnd(dir_ / "big", 4'194'304);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->size(), 4'194'304u);
  EXPECT_EQ(end->front(), 'B');

  WriteFile(dir_ / "small", std::string(100, 'x'));
  EXPECT_EQ(SupportFileCommand::ReadEnd(dir_ / "small", 4'194'304), std::string(100, 'x'));
  WriteFile(dir_ / "empty", "");
  EXPECT_EQ(SupportFileCommand::ReadEnd(dir_ / "empty", 10), "");
  // A window that starts inside a character starts with a replacement.
  WriteFile(dir_ / "cut", "x\xC3\xA9z");
  EXPECT_EQ(SupportFileCommand::ReadEnd(dir_ / "cut", 2), "\xEF\xBF\xBDz");
  const std::pair<std::string, std::string> marked[] = {
      {"\xEF\xBB\xBFhi", "hi"},
      {std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {std::string("\xFF\xFE\0\0h\0\0\0", 8), "h"},
  };
  for (const auto& [bytes, text] : marked) {
    WriteFile(dir_ / "marked", bytes);
    EXPECT_EQ(SupportFileCommand::ReadEnd(dir_ / "marked", 100), text);
  }
  EXPECT_EQ(SupportFileCommand::ReadEnd(dir_ / "none/log", 10), std::nullopt);
  fs::create_symlink(dir_ / "small", dir_ / "link");
  EXPECT_EQ(SupportFileCommand::ReadEnd(dir_ / "link", 10),
            "[This file couldn't be read: " + (dir_ / "link") + " is a link.]\n");

  const std::vector<SupportBundleFile> logs =
      SupportFileCommand::Logs({dir_ / "small", dir_ / "gone.log", dir_ / "link"});
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], (SupportBundleFile{"logs/small", std::string(100, 'x'), true}));
  EXPECT_EQ(logs[1].Name, "logs/link");
}

TEST_F(ReadEndTest, AChosenReportThatVanishedLeavesAGapAndALinkedOneIsNotRead) {
  for (const char* name : {"TovanRemoteDesktop-1.ips", "TovanRemoteDesktopHelper-3.crash"}) {
    WriteFile(dir_ / name, std::string("report ") + name);
  }
  const std::vector<CrashReportFile> chosen = {
      {dir_ / "TovanRemoteDesktop-1.ips", kCollected, 0},
      {dir_ / "TovanRemoteDesktop-2.ips", kCollected, 0},
      {dir_ / "TovanRemoteDesktopHelper-3.crash", kCollected, 0},
  };
  const std::vector<SupportBundleFile> entries = SupportFileCommand::CrashReports(chosen);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (SupportBundleFile{"crashes/01-tovanremotedesktop.ips",
                                           "report TovanRemoteDesktop-1.ips", false}));
  EXPECT_EQ(entries[1].Name, "crashes/03-tovanremotedesktophelper.crash");

  // Linked since it was listed: its content stays out.
  ASSERT_EQ(::link((dir_ / "TovanRemoteDesktop-1.ips").c_str(), (dir_ / "second").c_str()), 0);
  const std::vector<SupportBundleFile> linked =
      SupportFileCommand::CrashReports(std::vector<CrashReportFile>{chosen[0]});
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].Text.find("report"), std::string::npos);
  EXPECT_TRUE(linked[0].Text.starts_with("[This file couldn't be read: "));
}

}  // namespace
}  // namespace trd::daemon::support
