// Inspection of real packages through the package tools' stand-ins, as root in a private mount
// namespace whose trusted installer certificates are the test's.
#include "daemon/update/pkg_inspection.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/host/socket_directory.h"
#include "daemon/update/pkg_installer.h"
#include "daemon/update/update_run.h"

extern char** environ;

namespace trd::daemon::update {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int RunTool(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PkgInspectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root in a private mount namespace";
    dir_ = fs::path("/var/db") / ("pkg-inspection-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root/App.app");
    fs::create_directories(dir_ / "scratch");
    std::ofstream(dir_ / "root/App.app/file") << "payload";
    for (const char* key : {"maker.key", "other.key"}) {
      ASSERT_EQ(RunTool({TRD_CODESIGN_TOOL, "keygen", (dir_ / key).string()}), 0);
    }
    // The maker's key is a trusted installer certificate of the maker's team.
    std::string public_key = Public("maker.key");
    fs::create_directories(fs::path(TRD_INSTALLER_CERTIFICATES_PATH).parent_path());
    std::ofstream(TRD_INSTALLER_CERTIFICATES_PATH)
        << public_key << " " << PkgInspection::MakersPublisher().Signer << " Quenlark Ltd\n";
    fs::permissions(TRD_INSTALLER_CERTIFICATES_PATH, fs::perms(0644));
  }
  void TearDown() override {
    if (dir_.empty()) return;
    fs::remove_all(dir_);
    fs::remove(TRD_INSTALLER_CERTIFICATES_PATH);
  }

  std::string Public(const std::string& key) {
    const std::string out = (dir_ / (key + ".pub")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT, 0600);
    std::string tool = TRD_CODESIGN_TOOL, verb = "public", path = (dir_ / key).string();
    char* argv[] = {tool.data(), verb.data(), path.data(), nullptr};
    pid_t pid = 0;
    ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(out);
    std::string text;
    in >> text;
    return text;
  }

  std::string Build(const std::string& name, const std::string& version,
                    const std::optional<std::string>& key,
                    const std::string& identifier = "com.qk.vrx.remote-desktop",
                    const std::optional<std::string>& payload_version = std::nullopt) {
    // The payload says which version it is, for the test's daemon to answer with.
    std::ofstream(dir_ / "root/App.app/version") << payload_version.value_or(version);
    std::vector<std::string> command = {
        TRD_PKGBUILD_PATH, "--root", (dir_ / "root").string(), "--identifier",     identifier,
        "--version",       version,  "--install-location",     "/var/db/installed"};
    if (key) {
      command.insert(command.end(), {"--key", (dir_ / *key).string(), "--team",
                                     PkgInspection::MakersPublisher().Signer});
    }
    command.push_back((dir_ / name).string());
    EXPECT_EQ(RunTool(command), 0);
    return (dir_ / name).string();
  }

  InstallerFacts Inspect(const std::string& path) {
    std::optional<PkgFile> pkg = PkgFile::TryOpen(path, (dir_ / "scratch").string());
    EXPECT_TRUE(pkg);
    return PkgInspection::Inspect(*pkg, PkgInspection::MakersPublisher());
  }

  fs::path dir_;
};

TEST_F(PkgInspectionTest, FindsWhoSignedItAndWhichVersionItIs) {
  const std::string team = PkgInspection::MakersPublisher().Signer;
  InstallerFacts good = Inspect(Build("good.pkg", "1.4.0+7", "maker.key"));
  EXPECT_EQ(good.Signature, SignatureStatus::Valid);
  EXPECT_EQ(good.Signer, team);
  EXPECT_EQ(good.FileVersion, host::AgentVersion(1, 4, 0, 7));
  EXPECT_EQ(good.Length, static_cast<int64_t>(fs::file_size(dir_ / "good.pkg")));
  ASSERT_TRUE(good.Sha256);
  EXPECT_EQ(good.Sha256->size(), 64u);
  EXPECT_FALSE(fs::exists(dir_ / "scratch/expanded"));
  EXPECT_EQ(Inspect(Build("plain.pkg", "1.4.0", "maker.key")).FileVersion,
            host::AgentVersion(1, 4, 0, 0));

  std::string changed_path = Build("changed.pkg", "1.4.0", "maker.key");
  {
    std::fstream changed(changed_path, std::ios::in | std::ios::out | std::ios::binary);
    changed.seekp(30);
    changed.put('~');
  }
  const struct {
    const char* what;
    std::string path;
    SignatureStatus status;
  } refused[] = {
      {"another key", Build("other.pkg", "1.4.0", "other.key"), SignatureStatus::Untrusted},
      {"a changed byte", changed_path, SignatureStatus::Invalid},
      {"unsigned", Build("unsigned.pkg", "1.4.0", std::nullopt), SignatureStatus::NotSigned},
  };
  for (const auto& r : refused) {
    InstallerFacts facts = Inspect(r.path);
    EXPECT_EQ(facts.Signature, r.status) << r.what;
    EXPECT_FALSE(facts.FileVersion) << r.what;  // never expanded
    EXPECT_EQ(UpdateTrust::CheckFile(facts, std::nullopt, host::AgentVersion(1, 4, 0, 0),
                                     PkgInspection::MakersPublisher()),
              InstallerVerdict::SignatureRejected)
        << r.what;
  }
  // Signed right, but for another product: no version, so not the version expected.
  InstallerFacts other_product =
      Inspect(Build("other-product.pkg", "1.4.0", "maker.key", "com.example"));
  EXPECT_EQ(other_product.Signature, SignatureStatus::Valid);
  EXPECT_FALSE(other_product.FileVersion);
  EXPECT_EQ(UpdateTrust::CheckFile(other_product, std::nullopt, host::AgentVersion(1, 4, 0, 0),
                                   PkgInspection::MakersPublisher()),
            InstallerVerdict::VersionMismatch);
  // A stale "expanded" (here a link elsewhere) is cleared, never followed.
  fs::create_directory_symlink(dir_ / "root", dir_ / "scratch/expanded");
  EXPECT_EQ(Inspect(dir_ / "good.pkg").FileVersion, host::AgentVersion(1, 4, 0, 7));
  EXPECT_TRUE(fs::exists(dir_ / "root/App.app/file"));
}

// The updater's run with the real installer on real packages: the daemon the test plays
// answers with the version the installed payload names.
struct InstalledDaemon final : IDaemonStatus {
  std::optional<pb::StatusResponse> Query() override {
    std::ifstream in("/var/db/installed/App.app/version");
    std::string version;
    in >> version;
    std::optional<host::AgentVersion> parsed = host::AgentVersion::TryParse(version + ".0");
    if (!parsed) return std::nullopt;  // a daemon that never comes up
    pb::StatusResponse status;
    status.set_agent_version(parsed->ToString());
    return status;
  }
};

struct QuietLog final : IUpdateLog {
  std::vector<std::string> events;
  void LogStarting(const AgentVersion&, const AgentVersion&) override {}
  void LogIncomingMissing() override { events.push_back("IncomingMissing"); }
  void IncomingRejected(InstallerVerdict v, const InstallerFacts&) override {
    events.push_back("Rejected " + std::string(LogName(v)));
  }
  void RollbackUnavailable(std::optional<InstallerVerdict>,
                           const std::optional<InstallerFacts>&) override {
    events.push_back("RollbackUnavailable");
  }
  void InstallerExited(const AgentVersion& v, const InstallerResult& r,
                       std::chrono::duration<double>) override {
    events.push_back("Installed " + v.ToString() + " " + std::to_string(r.ExitCode));
  }
  void LogRunning(const AgentVersion& v, double) override {
    events.push_back("Running " + v.ToString());
  }
  void LogNotRunning(const AgentVersion&, double) override { events.push_back("NotRunning"); }
  void RollbackRejected(InstallerVerdict, const InstallerFacts&) override {
    events.push_back("RollbackRejected");
  }
  void Finished(const UpdateResult&) override {}
  void LogSuperseded(const AgentVersion&) override { events.push_back("Superseded"); }
  void NotHandedTheLock() override {}
  void Broke(const std::exception_ptr&) override {}
  void NotRecorded(const std::exception_ptr&) override {}
  void LogJobStarted(const std::string&) override {}
  void LogJobNotStarted(const std::string&) override {}
};

struct SkippedTime final : IUpdateTime {
  std::chrono::steady_clock::time_point now{};
  std::chrono::steady_clock::time_point Now() override { return now; }
  void Sleep(std::chrono::milliseconds span) override { now += span; }
};

TEST_F(PkgInspectionTest, TheRunInstallsTheNewVersionOrRollsBackToTheOld) {
  auto folder = std::make_shared<UpdateFolder>(
      host::SocketDirectory::Open((dir_ / "db").string(), 0), UpdateFolder::kMaxPackageBytes);
  folder->EnsureFolder();
  const std::string old_pkg = Build("old.pkg", "1.2.0", "maker.key");
  const std::string new_pkg = Build("new.pkg", "1.3.0", "maker.key");
  const std::string broken_pkg =
      Build("broken.pkg", "1.3.0", "maker.key", "com.qk.vrx.remote-desktop", "broken");
  const std::string other_pkg = Build("other.pkg", "1.3.0", "other.key");
  const InstallerPublisher publisher = PkgInspection::MakersPublisher();
  const auto run = [&](const std::string& incoming, QuietLog& log) {
    // The old version installed, its package kept, the incoming one downloaded.
    EXPECT_EQ(RunTool({TRD_INSTALLER_PATH, "-pkg", old_pkg, "-target", "/"}), 0);
    fs::copy_file(old_pkg, folder->PathOf("installed.pkg"), fs::copy_options::overwrite_existing);
    fs::copy_file(incoming, folder->PathOf("incoming.pkg"), fs::copy_options::overwrite_existing);
    std::optional<PkgFile> pkg = PkgFile::TryOpen(incoming, (dir_ / "scratch").string());
    const std::string sha = *PkgInspection::Inspect(*pkg, publisher).Sha256;
    PkgInstaller installer(folder);
    InstalledDaemon daemon;
    SkippedTime time;
    UpdateRun update(UpdateFiles(folder), installer, daemon, log, time, UpdateTimings{}, publisher,
                     [&](const PkgFile& file) { return PkgInspection::Inspect(file, publisher); });
    return update.Run({host::AgentVersion(1, 3, 0, 0), sha}, host::AgentVersion(1, 2, 0, 0))
        .Outcome;
  };

  QuietLog installed;
  EXPECT_EQ(run(new_pkg, installed), pb::UPDATE_OUTCOME_INSTALLED);
  EXPECT_EQ(Read("/var/db/installed/App.app/version"), "1.3.0");
  EXPECT_EQ(Read(folder->PathOf("installed.pkg")), Read(new_pkg));
  EXPECT_NE(Read(folder->PathOf("installer.log")).find("installer: The install was successful."),
            std::string::npos);

  QuietLog rolled_back;
  EXPECT_EQ(run(broken_pkg, rolled_back), pb::UPDATE_OUTCOME_ROLLED_BACK);
  EXPECT_EQ(rolled_back.events,
            (std::vector<std::string>{"Installed 1.3.0.0 0", "NotRunning", "Installed 1.2.0.0 0",
                                      "Running 1.2.0.0"}));
  EXPECT_EQ(Read("/var/db/installed/App.app/version"), "1.2.0");
  EXPECT_EQ(Read(folder->PathOf("installed.pkg")), Read(old_pkg));
  EXPECT_FALSE(fs::exists(folder->PathOf("incoming.pkg")));

  QuietLog refused;
  EXPECT_EQ(run(other_pkg, refused), pb::UPDATE_OUTCOME_FAILED);
  EXPECT_EQ(refused.events, (std::vector<std::string>{"Rejected SignatureRejected"}));
  EXPECT_EQ(Read("/var/db/installed/App.app/version"), "1.2.0");
}

}  // namespace
}  // namespace trd::daemon::update
