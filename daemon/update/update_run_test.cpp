// The updater's run over real package files in a temporary updates folder, with the installer,
// the daemon's answers and the time played by the test.
#include "daemon/update/update_run.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/host/socket_directory.h"

namespace trd::daemon::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const AgentVersion kRunning(1, 2, 0, 0);
const AgentVersion kNew(1, 3, 0, 0);
const AgentVersion kThird(1, 4, 0, 0);
const InstallerPublisher kPublisher{"QK7VRX4D2M", false};

pb::StatusResponse Status(const AgentVersion& version, bool helper = true,
                          pb::ConsoleState console = pb::CONSOLE_STATE_SIGNED_IN) {
  pb::StatusResponse status;
  status.set_agent_version(version.ToString());
  status.set_console(console);
  status.set_console_helper_connected(helper);
  return status;
}

InstallerFacts Facts(const std::string& sha, const AgentVersion& version) {
  return {100, sha, SignatureStatus::Valid, "QK7VRX4D2M", version};
}

class RecordingLog final : public IUpdateLog {
 public:
  std::vector<std::string> events;
  void LogStarting(const AgentVersion&, const AgentVersion&) override {
    events.push_back("Starting");
  }
  void LogIncomingMissing() override { events.push_back("IncomingMissing"); }
  void IncomingRejected(InstallerVerdict v, const InstallerFacts&) override {
    events.push_back("IncomingRejected " + std::string(LogName(v)));
  }
  void RollbackUnavailable(std::optional<InstallerVerdict> v,
                           const std::optional<InstallerFacts>&) override {
    events.push_back(v ? "RollbackUnusable " + std::string(LogName(*v)) : "RollbackMissing");
  }
  void InstallerExited(const AgentVersion& v, const InstallerResult& r,
                       std::chrono::duration<double>) override {
    events.push_back("Installer " + v.ToString() +
                     (r.Exited ? " " + std::to_string(r.ExitCode) : " ended"));
  }
  void LogRunning(const AgentVersion& v, double) override {
    events.push_back("Running " + v.ToString());
  }
  void LogNotRunning(const AgentVersion& v, double minutes) override {
    events.push_back("NotRunning " + v.ToString() + " " +
                     std::to_string(static_cast<int>(minutes)));
  }
  void RollbackRejected(InstallerVerdict v, const InstallerFacts&) override {
    events.push_back("RollbackRejected " + std::string(LogName(v)));
  }
  void Finished(const UpdateResult& r) override {
    events.push_back("Finished " + std::to_string(r.Outcome) + " " + r.Version.ToString());
  }
  void LogSuperseded(const AgentVersion& v) override {
    events.push_back("Superseded " + v.ToString());
  }
  void NotHandedTheLock() override { events.push_back("NotHandedTheLock"); }
  void Broke(const std::exception_ptr&) override { events.push_back("Broke"); }
  void NotRecorded(const std::exception_ptr&) override { events.push_back("NotRecorded"); }
  void LogJobStarted(const std::string& job) override { events.push_back("JobStarted " + job); }
  void LogJobNotStarted(const std::string& job) override {
    events.push_back("JobNotStarted " + job);
  }
};

class ManualTime final : public IUpdateTime {
 public:
  std::chrono::steady_clock::time_point now{};
  std::chrono::steady_clock::time_point Now() override { return now; }
  void Sleep(std::chrono::milliseconds span) override { now += span; }
};

// The installer and the daemon as the test scripts them: each install returns its result and
// sets what the daemon answers from then on.
struct World final : IPkgInstaller, IDaemonStatus {
  struct Step {
    InstallerResult result;
    std::function<std::optional<pb::StatusResponse>()> answers;
  };
  std::vector<Step> steps;
  std::vector<std::string> installed;
  std::function<std::optional<pb::StatusResponse>()> answers = [] { return Status(kRunning); };

  InstallerResult Run(const std::string& package, std::chrono::milliseconds limit) override {
    EXPECT_EQ(limit, 10min);
    installed.push_back(fs::path(package).filename());
    if (installed.size() > steps.size()) return {true, 1};
    const Step& step = steps[installed.size() - 1];
    answers = step.answers;
    return step.result;
  }
  std::optional<pb::StatusResponse> Query() override { return answers(); }
};

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class UpdateRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("update-run-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    folder_ = std::make_shared<UpdateFolder>(host::SocketDirectory::Open(dir_ / "db", ::geteuid()),
                                             UpdateFolder::kMaxPackageBytes);
    folder_->EnsureFolder();
    Put("incoming.pkg", "new");
    Put("installed.pkg", "old");
    facts_["new"] = Facts(std::string(64, 'n'), kNew);
    facts_["old"] = Facts(std::string(64, 'o'), kRunning);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Put(const std::string& name, const std::string& text) {
    std::ofstream(folder_->PathOf(name)) << text;
  }
  std::string Pkg(const std::string& name) {
    return fs::exists(folder_->PathOf(name)) ? Read(folder_->PathOf(name)) : "(none)";
  }

  UpdateResult RunIt() {
    UpdateRun run(UpdateFiles(folder_), world_, world_, log_, time_, UpdateTimings{}, kPublisher,
                  [&](const PkgFile& pkg) {
                    ++inspections_;
                    if (inspections_ == change_on_inspection_)
                      return Facts(std::string(64, 'x'), kRunning);
                    return facts_.at(Read(pkg.Path()));
                  });
    return run.Run({kNew, std::string(64, 'n')}, kRunning);
  }

  fs::path dir_;
  std::shared_ptr<UpdateFolder> folder_;
  std::map<std::string, InstallerFacts> facts_;
  World world_;
  RecordingLog log_;
  ManualTime time_;
  int inspections_ = 0;
  int change_on_inspection_ = 0;
};

const auto kNewHealthy = [] { return std::optional(Status(kNew)); };
const auto kOldHealthy = [] { return std::optional(Status(kRunning)); };
const auto kSilent = [] { return std::optional<pb::StatusResponse>(); };

TEST_F(UpdateRunTest, DecidesByTheInstallerAndTheDaemonsAnswers) {
  const struct {
    const char* what;
    std::vector<World::Step> steps;
    bool previous_there = true;
    int change_on_inspection = 0;  // the inspection whose facts differ
    pb::UpdateOutcome outcome;
    std::vector<std::string> installs;
    std::string installed_pkg;  // what "installed.pkg" holds afterwards
    std::string last_event;
  } cases[] = {
      {"installed",
       {{{true, 0}, kNewHealthy}},
       true,
       0,
       pb::UPDATE_OUTCOME_INSTALLED,
       {"incoming.pkg"},
       "new",
       "Running 1.3.0.0"},
      {"exit 10 is success",
       {{{true, 10}, kNewHealthy}},
       true,
       0,
       pb::UPDATE_OUTCOME_INSTALLED,
       {"incoming.pkg"},
       "new",
       "Running 1.3.0.0"},
      {"installer failed, old daemon back: no reinstall",
       {{{true, 1}, kOldHealthy}},
       true,
       0,
       pb::UPDATE_OUTCOME_FAILED,
       {"incoming.pkg"},
       "old",
       "Running 1.2.0.0"},
      {"new never healthy: rolled back",
       {{{true, 0}, kSilent}, {{true, 0}, kOldHealthy}},
       true,
       0,
       pb::UPDATE_OUTCOME_ROLLED_BACK,
       {"incoming.pkg", "previous.pkg"},
       "old",
       "Running 1.2.0.0"},
      {"exit 10 doesn't accept the old version",
       {{{true, 10}, kOldHealthy}, {{true, 0}, kOldHealthy}},
       true,
       0,
       pb::UPDATE_OUTCOME_ROLLED_BACK,
       {"incoming.pkg", "previous.pkg"},
       "old",
       "Running 1.2.0.0"},
      {"a third version answered",
       {{{true, 0}, [] { return std::optional(Status(kThird)); }}},
       true,
       0,
       pb::UPDATE_OUTCOME_SUPERSEDED,
       {"incoming.pkg"},
       "old",
       "Superseded 1.4.0.0"},
      {"superseded during the rollback",
       {{{true, 0}, kSilent}, {{true, 0}, [] { return std::optional(Status(kThird)); }}},
       true,
       0,
       pb::UPDATE_OUTCOME_SUPERSEDED,
       {"incoming.pkg", "previous.pkg"},
       "old",
       "Superseded 1.4.0.0"},
      {"rollback never healthy",
       {{{true, 0}, kSilent}, {{true, 0}, kSilent}},
       true,
       0,
       pb::UPDATE_OUTCOME_FAILED,
       {"incoming.pkg", "previous.pkg"},
       "old",
       "NotRunning 1.2.0.0 5"},
      {"previous changed since its check",
       {{{true, 0}, kSilent}},
       true,
       3,
       pb::UPDATE_OUTCOME_FAILED,
       {"incoming.pkg"},
       "old",
       "RollbackRejected HashMismatch"},
      {"no previous to roll back to",
       {{{false, 0}, kSilent}},
       false,
       0,
       pb::UPDATE_OUTCOME_FAILED,
       {"incoming.pkg"},
       "(none)",
       "NotRunning 1.3.0.0 5"},
  };
  for (const auto& c : cases) {
    SetUp();
    if (!c.previous_there) fs::remove(folder_->PathOf("installed.pkg"));
    world_ = World{};
    world_.steps = c.steps;
    log_.events.clear();
    inspections_ = 0;
    change_on_inspection_ = c.change_on_inspection;
    const UpdateResult result = RunIt();
    EXPECT_EQ(result, (UpdateResult{c.outcome, kNew})) << c.what;
    EXPECT_EQ(world_.installed, c.installs) << c.what;
    EXPECT_EQ(Pkg("installed.pkg"), c.installed_pkg) << c.what;
    EXPECT_EQ(Pkg("incoming.pkg"), "(none)") << c.what;
    EXPECT_EQ(Pkg("previous.pkg"), "(none)") << c.what;
    ASSERT_GE(log_.events.size(), 2u) << c.what;
    EXPECT_EQ(log_.events[log_.events.size() - 2], c.last_event) << c.what;
    EXPECT_EQ(log_.events.back(), "Finished " + std::to_string(c.outcome) + " 1.3.0.0") << c.what;
    TearDown();
  }
}

TEST_F(UpdateRunTest, RefusalsBeforeTheInstallTouchNothingInstalled) {
  fs::remove(folder_->PathOf("incoming.pkg"));
  EXPECT_EQ(RunIt(), (UpdateResult{pb::UPDATE_OUTCOME_FAILED, kNew}));
  EXPECT_EQ(log_.events[1], "IncomingMissing");

  Put("incoming.pkg", "new");
  facts_["new"].Sha256 = std::string(64, 'z');
  log_.events.clear();
  EXPECT_EQ(RunIt(), (UpdateResult{pb::UPDATE_OUTCOME_FAILED, kNew}));
  EXPECT_EQ(log_.events[1], "IncomingRejected HashMismatch");
  EXPECT_TRUE(world_.installed.empty());
  EXPECT_EQ(Pkg("installed.pkg"), "old");
  EXPECT_EQ(Pkg("incoming.pkg"), "(none)");

  // A previous package that isn't the running version's is no rollback.
  Put("incoming.pkg", "new");
  facts_["new"].Sha256 = std::string(64, 'n');
  facts_["old"].FileVersion = AgentVersion(1, 1, 0, 0);
  log_.events.clear();
  world_.steps = {{{true, 0}, kNewHealthy}};
  EXPECT_EQ(RunIt(), (UpdateResult{pb::UPDATE_OUTCOME_INSTALLED, kNew}));
  EXPECT_EQ(log_.events[1], "RollbackUnusable VersionMismatch");
}

TEST_F(UpdateRunTest, WaitsFiveMinutesPollingEveryFiveSeconds) {
  world_.steps = {{{true, 0}, kSilent}};
  fs::remove(folder_->PathOf("installed.pkg"));
  int queries = 0;
  world_.steps[0].answers = [&] {
    ++queries;
    return std::optional<pb::StatusResponse>();
  };
  const auto start = time_.now;
  RunIt();
  EXPECT_EQ(time_.now - start, 5min);
  EXPECT_EQ(queries, 61);
}

TEST(UpdateHealthTest, NeedsTheRelayAndTheAgentAsBefore) {
  pb::StatusResponse enrolled = Status(kNew);
  enrolled.set_enrollment(pb::ENROLLMENT_STATE_ENROLLED);
  enrolled.set_relay_expected(true);
  EXPECT_FALSE(UpdateHealth::IsRunning(enrolled, kNew));
  enrolled.set_relay_connected(true);
  EXPECT_TRUE(UpdateHealth::IsRunning(enrolled, kNew));
  EXPECT_FALSE(UpdateHealth::IsRunning(enrolled, kRunning));
  EXPECT_FALSE(UpdateHealth::IsRunning(std::nullopt, kNew));

  const auto login = pb::CONSOLE_STATE_LOGIN_WINDOW;
  const auto signed_in = pb::CONSOLE_STATE_SIGNED_IN;
  const struct {
    const char* what;
    std::optional<HelperBaseline> baseline;
    pb::StatusResponse status;
    bool up;
  } cases[] = {
      {"no baseline", std::nullopt, Status(kNew, false, login), true},
      {"login window with agent before, without now", HelperBaseline{login, true},
       Status(kNew, false, login), false},
      {"login window with agent before, with now", HelperBaseline{login, true},
       Status(kNew, true, login), true},
      {"signed in without agent, still so", HelperBaseline{signed_in, false},
       Status(kNew, false, signed_in), true},
      {"signed in without agent, now login window", HelperBaseline{signed_in, false},
       Status(kNew, false, login), false},
      {"a console the daemon can't tell", HelperBaseline{signed_in, true},
       Status(kNew, false, pb::CONSOLE_STATE_UNKNOWN), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UpdateHealth::HelperUp(c.status, c.baseline), c.up) << c.what;
  EXPECT_FALSE(HelperBaseline::Of(std::nullopt));
  EXPECT_FALSE(HelperBaseline::Of(Status(kNew, true, pb::CONSOLE_STATE_UNKNOWN)));
  EXPECT_EQ(HelperBaseline::Of(Status(kNew, true, login)), (HelperBaseline{login, true}));
}

}  // namespace
}  // namespace trd::daemon::update
