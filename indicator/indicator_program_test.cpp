// The indicator program for real: run as another user on an Xvfb display with
// two monitors, against the daemon's own listener and handshake on
// "indicator.sock" in a private namespace, with its log read back from a
// journald of the test's own. The pictures of the pill are saved for a person
// to look at and checked pixel by pixel against the layout the pill must have.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "agent/app/testing/helper_program.h"
#include "agent/shared/test_peers.h"
#include "base/test_wait.h"
#include "indicator/indicator_log.h"
#include "indicator/testing/indicator_daemon.h"
#include "indicator/testing/scripted_server.h"
#include "platform/input/xtest_devices.h"
#include "platform/launchd/audit_sessions.h"
#include "platform/process/process_readings.h"
#include "platform/screen/testing/xvfb.h"
#include "platform/syslog/testing/journal.h"
#include "platform/ui/testing/x_desktop.h"

namespace trd::indicator {
namespace {

namespace pb = tovanremotedesktop::ipc::v1;
using platform::ui::XRect;
using platform::ui::testing::Screenshot;
using Rgb = Screenshot::Rgb;
using namespace std::chrono_literals;

constexpr const char* kDaemonFolder = "/var/db/com.qk.vrx.remote-desktop";
constexpr const char* kSocket = "/var/db/com.qk.vrx.remote-desktop/indicator.sock";
constexpr const char* kConsoleRecord = "/run/com.qk.vrx.remote-desktop/console-user";
constexpr uid_t kUser = agent::shared::testing::kNobody;
// The sign-in session the indicator is started into.
constexpr int32_t kSession = 100007;
const std::string kIdent(IndicatorLog::subsystem);

// The main display (primary, at the right) and a taller second one at the left.
constexpr XRect kMain{1280, 0, 1280, 800};
constexpr XRect kSecond{0, 0, 1280, 1024};
constexpr uint32_t kDesktop = 0x2050a0;

constexpr Rgb kPill{30, 30, 32};
constexpr Rgb kStopRed{255, 59, 48};
constexpr Rgb kDotGreen{48, 209, 88};
constexpr Rgb kDotRed{255, 69, 58};

std::string ScreenshotFolder() {
  static const std::string folder = [] {
    const std::string f = TRD_SCREENSHOT_DIR;
    std::filesystem::create_directories(f);
    std::printf("Screenshots of the pill are in %s\n", f.c_str());
    return f;
  }();
  return folder;
}

void WriteRecord(const std::string& text) {
  std::filesystem::create_directories("/run/com.qk.vrx.remote-desktop");
  const std::string part = std::string(kConsoleRecord) + ".part";
  {
    std::ofstream out(part);
    out << text;
  }
  ::chmod(part.c_str(), 0644);
  std::filesystem::rename(part, kConsoleRecord);
}

pb::ServiceToIndicator Status(std::vector<std::pair<std::string, pb::SessionAccess>> viewers,
                              pb::CloseBlockHolder holder = pb::CLOSE_BLOCK_HOLDER_NONE,
                              bool clipboard = false) {
  pb::ServiceToIndicator m;
  m.mutable_status()->set_close_block(holder);
  const auto now = std::chrono::system_clock::now();
  for (const auto& [name, access] : viewers) {
    auto* s = m.mutable_status()->add_sessions();
    s->set_viewer_display_name(name);
    s->set_access(access);
    s->mutable_started_at()->set_seconds(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - 65);
    s->set_clipboard(clipboard);
  }
  return m;
}

// The program, run as `kUser` with only what its session would give it.
class IndicatorProcess {
 public:
  IndicatorProcess(const std::string& display, const std::string& home) {
    log_ = home + "/stderr";
    // Made before the fork: the test's daemon runs threads, so the child keeps to system calls.
    const std::string program = TRD_INDICATOR_PROGRAM;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DISPLAY=" + display, "HOME=" + home,
                                    "XDG_CONFIG_HOME=" + home + "/config", "LANG=C.UTF-8",
                                    // No accessibility bus in the test's namespace.
                                    "NO_AT_BRIDGE=1"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    int placed[2];
    if (::pipe2(placed, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(err, 2);
      ::close(placed[1]);
      char ok = 0;
      if (::read(placed[0], &ok, 1) != 1 || ok != 1) ::_exit(121);
      if (!agent::shared::testing::DropTo(kUser)) ::_exit(120);
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    // Placed in its sign-in session before its exec, the way "launchctl asuser" places the job's
    // process: the daemon admits no indicator that the service manager has no record of. The
    // child waits for the word; its start time is the one the program will have.
    ::close(placed[0]);
    const auto start = platform::process::ProcessReadings::StartTime(pid_);
    const char ok =
        start && platform::launchd::AuditSessionRegistry().RegisterProcess(pid_, *start, kSession);
    (void)!::write(placed[1], &ok, 1);
    ::close(placed[1]);
  }
  ~IndicatorProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code, or none while it runs after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit = base::testing::kGenerous) {
    base::testing::WaitUntil(
        [&] {
          int s = 0;
          if (!status_ && ::waitpid(pid_, &s, WNOHANG) == pid_) {
            status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
          }
          return status_.has_value();
        },
        limit);
    return status_;
  }
  std::string StandardError() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
  std::optional<int> status_;
};

class IndicatorProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::syslog::testing::JournalAvailable()) {
      GTEST_SKIP() << "runs inside with_journald.sh, as root";
    }
    std::error_code ignored;
    std::filesystem::remove_all(kDaemonFolder, ignored);
    std::filesystem::create_directories(kDaemonFolder);
    ::chmod(kDaemonFolder, 0755);
    xvfb_ = platform::screen::testing::XvfbServer::Start(2560, 1024);
    ASSERT_TRUE(xvfb_);
    layout_ = std::make_unique<platform::ui::testing::XDesktopLayout>(
        xvfb_->display(), std::vector<XRect>{kMain, kSecond});
    ASSERT_TRUE(layout_->ok());
    painter_ = std::make_unique<platform::screen::testing::XPainter>(xvfb_->display());
    painter_->FillRect(0, 0, 2560, 1024, kDesktop);
    WriteRecord("Name=nobody\nUID=65534\n");
    char home[] = "/tmp/trd-indicator-home-XXXXXX";
    home_ = ::mkdtemp(home);
    std::filesystem::create_directories(home_ + "/config");
    for (const std::string& p : {home_, home_ + "/config"}) {
      ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
    }
  }
  void TearDown() override {
    if (indicator_) {
      // A sanitizer's report in the program's own output fails the test.
      const std::string err = indicator_->StandardError();
      EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
      EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
      if (std::getenv("TRD_SHOW_INDICATOR_STDERR")) std::printf("%s", err.c_str());
    }
    indicator_.reset();
    if (HasFailure()) {
      for (const auto& e : platform::syslog::testing::JournalEntries(kIdent)) {
        std::printf("journal: <%d> %s\n", e.priority, e.message.c_str());
      }
    }
    std::error_code ignored;
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
  }

  void StartDaemon() {
    daemon_ = std::make_unique<testing::IndicatorDaemon>(kDaemonFolder, kUser);
    ASSERT_TRUE(daemon_->ok());
    // Like the daemon: a Stop ends every session, and the next status lists none.
    daemon_->OnMessage([d = daemon_.get()](const pb::IndicatorToService& m) {
      if (m.has_stop()) d->Send(Status({}));
    });
  }
  void StartIndicator() {
    indicator_ = std::make_unique<IndicatorProcess>(xvfb_->display(), home_);
  }
  bool Journal(const std::string& text) {
    return platform::syslog::testing::WaitForJournal(kIdent, "Indicator: " + text).has_value();
  }
  int JournalCount(const std::string& text) {
    return platform::syslog::testing::JournalCount(kIdent, "Indicator: " + text);
  }

  // Waits until the pill shows (the same place in two pictures in a row) and
  // `ready` holds for that picture; gives the last such picture, also when
  // `ready` never held (so the checks that follow say what is wrong).
  using Ready = std::function<bool(const Screenshot&, const XRect&)>;
  std::optional<std::pair<Screenshot, XRect>> WaitForPill(Ready ready = nullptr) {
    std::optional<XRect> last;
    std::optional<std::pair<Screenshot, XRect>> stable;
    base::testing::WaitUntil(
        [&] {
          auto shot = Screenshot::Grab(xvfb_->display());
          if (!shot) return false;
          auto pill = shot->Bounds(kPill, 2, shot->whole());
          // The tint's hairline border is a pixel of its own around that colour.
          if (pill) *pill = XRect{pill->x - 1, pill->y - 1, pill->width + 2, pill->height + 2};
          const bool same = pill && last && *pill == *last;
          last = pill;
          if (!same) return false;
          stable = std::make_pair(std::move(*shot), *pill);
          return !ready || ready(stable->first, stable->second);
        },
        base::testing::kGenerous, 50ms);
    return stable;
  }
  bool WaitForNoPill() {
    return base::testing::WaitUntil(
        [&] {
          auto shot = Screenshot::Grab(xvfb_->display());
          return shot && !shot->Bounds(kPill, 2, shot->whole());
        },
        base::testing::kGenerous, 50ms);
  }

  std::unique_ptr<platform::screen::testing::XvfbServer> xvfb_;
  std::unique_ptr<platform::ui::testing::XDesktopLayout> layout_;
  std::unique_ptr<platform::screen::testing::XPainter> painter_;
  std::string home_;
  std::unique_ptr<testing::IndicatorDaemon> daemon_;
  std::unique_ptr<IndicatorProcess> indicator_;
};

// What a picture of the pill shows, measured.
struct PillLayout {
  XRect pill;
  XRect dot;
  Rgb dotColor;
  XRect stop;
  XRect column;  // between the dot and Stop
  // The text lines in the column from the top: each row band that holds text,
  // and whether it is bright white (a viewer's line) or the quiet colour.
  struct Band {
    int top = 0;
    int bottom = 0;
    int right = 0;
    bool white = false;
  };
  std::vector<Band> bands;
};

int Luma(Rgb p) { return (p.r * 299 + p.g * 587 + p.b * 114) / 1000; }

std::optional<PillLayout> Measure(const Screenshot& shot, const XRect& pill) {
  PillLayout m;
  m.pill = pill;
  const XRect left{pill.x, pill.y, pill.width / 3, pill.height};
  const auto green = shot.Bounds(kDotGreen, 40, left);
  const auto red = shot.Bounds(kDotRed, 40, left);
  if (!green && !red) return std::nullopt;
  m.dot = green ? *green : *red;
  m.dotColor = green ? kDotGreen : kDotRed;
  const XRect right{pill.x + pill.width / 2, pill.y, pill.width / 2, pill.height};
  const auto stop = shot.Bounds(kStopRed, 12, right);
  if (!stop) return std::nullopt;
  m.stop = *stop;
  m.column = {m.dot.x + m.dot.width, pill.y, m.stop.x - (m.dot.x + m.dot.width), pill.height};
  std::optional<PillLayout::Band> band;
  for (int y = pill.y; y < pill.y + pill.height; ++y) {
    int bright = 0, right = -1, whitest = 0;
    for (int x = m.column.x; x < m.column.x + m.column.width; ++x) {
      const int l = Luma(shot.at(x, y));
      if (l > 100) {
        ++bright;
        right = x;
        whitest = std::max(whitest, l);
      }
    }
    if (bright) {
      if (!band) band = PillLayout::Band{y, y, right, false};
      band->bottom = y;
      band->right = std::max(band->right, right);
      band->white = band->white || whitest > 230;
    } else if (band) {
      m.bands.push_back(*band);
      band.reset();
    }
  }
  if (band) m.bands.push_back(*band);
  return m;
}

// The rules every picture of the pill keeps: the dot, the text column, the
// Stop button.
void ExpectLayout(const PillLayout& m, bool controlling, size_t viewerLines, size_t quietLines) {
  const XRect& p = m.pill;
  const double middle = p.y + p.height / 2.0;
  EXPECT_EQ(m.dotColor, controlling ? kDotRed : kDotGreen);
  EXPECT_NEAR(m.dot.x - p.x, 16, 1);
  EXPECT_NEAR(m.dot.width, 8, 1);
  EXPECT_NEAR(m.dot.height, 8, 1);
  EXPECT_NEAR(m.dot.y + m.dot.height / 2.0, middle, 1.5);
  EXPECT_NEAR(m.stop.height, 28, 1);
  EXPECT_NEAR(p.x + p.width - (m.stop.x + m.stop.width), 8, 1);
  EXPECT_NEAR(m.stop.y + m.stop.height / 2.0, middle, 1.5);
  EXPECT_GT(m.stop.width, 28 + 20);  // the title and 14 on each side
  EXPECT_LE(m.column.width, 10 + 520 + 24 + 2);
  // The viewers' lines in white, then further viewers and the hint, quiet.
  ASSERT_EQ(m.bands.size(), viewerLines + quietLines);
  for (size_t i = 0; i < m.bands.size(); ++i) {
    EXPECT_EQ(m.bands[i].white, i < viewerLines) << "line " << i;
  }
}

TEST_F(IndicatorProgram, PicturesOfThePillForEachContent) {
  ScreenshotFolder();
  StartDaemon();
  StartIndicator();
  ASSERT_TRUE(daemon_->WaitForAccepted(1)) << indicator_->StandardError();
  ASSERT_TRUE(Journal("Connected."));
  // A hidden Dock at the bottom: 130 above the main display's bottom edge,
  // centred on it.
  const int bottom = kMain.y + kMain.height - 130;
  const pb::SessionAccess view = pb::SESSION_ACCESS_VIEW;
  const pb::SessionAccess control = pb::SESSION_ACCESS_CONTROL;
  std::string longName;
  for (int i = 0; i < 60; ++i) longName += "W";
  struct Case {
    const char* picture;
    pb::ServiceToIndicator status;
    bool controlling;
    size_t white;
    size_t quiet;
  };
  const Case cases[] = {
      {"one-viewing", Status({{"Ann Lee", view}}), false, 1, 1},
      {"one-controlling", Status({{"Ann Lee", control}}), true, 1, 1},
      {"three-and-more",
       Status({{"Ann", view}, {"Bob", view}, {"Cy", view}, {"Di", control}, {"Ed", view}}), true, 3,
       2},
      {"long-name", Status({{longName, view}}), false, 1, 1},
  };
  std::optional<XRect> first;
  for (const Case& c : cases) {
    ASSERT_TRUE(daemon_->Send(c.status));
    // The picture of this content: its dot and its number of lines.
    auto shown = WaitForPill([&](const Screenshot& shot, const XRect& pill) {
      const auto m = Measure(shot, pill);
      return m && m->dotColor == (c.controlling ? kDotRed : kDotGreen) &&
             m->bands.size() == c.white + c.quiet;
    });
    ASSERT_TRUE(shown) << c.picture;
    auto& [shot, pill] = *shown;
    const std::string path = ScreenshotFolder() + "/" + c.picture + ".png";
    EXPECT_TRUE(shot.SavePng(path));
    std::printf("  %s\n", path.c_str());
    const auto m = Measure(shot, pill);
    ASSERT_TRUE(m) << c.picture;
    SCOPED_TRACE(c.picture);
    ExpectLayout(*m, c.controlling, c.white, c.quiet);
    EXPECT_NEAR(pill.y + pill.height, bottom, 1.5);
    if (!first) {
      EXPECT_NEAR(pill.x + pill.width / 2.0, kMain.x + kMain.width / 2.0, 1.5);
      first = pill;
    } else {
      // A later content of another size keeps the lower-left corner where it was.
      EXPECT_EQ(pill.x, first->x);
    }
    if (std::string(c.picture) == "long-name") {
      // The name is cut: the column is at its 520-point cap and the line fills it.
      EXPECT_NEAR(m->stop.x - 24 - (m->dot.x + m->dot.width + 10), 520, 2);
      EXPECT_GT(m->bands[0].right, m->stop.x - 24 - 60);
    }
  }
  // No viewers: the pill goes; the next viewer brings it back centred.
  ASSERT_TRUE(daemon_->Send(Status({})));
  EXPECT_TRUE(WaitForNoPill());
  ASSERT_TRUE(daemon_->Send(cases[3].status));
  const auto again = WaitForPill();
  ASSERT_TRUE(again);
  EXPECT_NEAR(again->second.x + again->second.width / 2.0, kMain.x + kMain.width / 2.0, 1.5);
}

TEST_F(IndicatorProgram, PlacedAboveAVisibleDockOrClearOfASideOne) {
  ScreenshotFolder();
  StartDaemon();
  struct Case {
    const char* picture;
    XRect workArea;
    std::string dock;
    int bottom;
  };
  const Case cases[] = {
      // The window manager leaves 70 at the bottom: 20 above that.
      {"dock-visible", XRect{0, 0, 2560, 730}, "", 730 - 20},
      // All of the display is free and the Dock is at the left: 40 above the bottom.
      {"dock-left", XRect{0, 0, 2560, 1024}, "left", 800 - 40},
  };
  int connections = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    layout_->SetWorkArea(c.workArea);
    const std::string folder = home_ + "/config/com.qk.vrx.remote-desktop";
    std::filesystem::remove_all(folder);
    if (!c.dock.empty()) {
      std::filesystem::create_directories(folder);
      std::ofstream(folder + "/dock.ini") << "[Dock]\norientation=" << c.dock << "\n";
    }
    StartIndicator();
    ASSERT_TRUE(daemon_->WaitForAccepted(++connections));
    ASSERT_TRUE(daemon_->Send(Status({{"Ann", pb::SESSION_ACCESS_VIEW}})));
    auto shown = WaitForPill();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->first.SavePng(ScreenshotFolder() + "/" + c.picture + ".png"));
    const XRect& pill = shown->second;
    EXPECT_NEAR(pill.y + pill.height, c.bottom, 1.5);
    EXPECT_NEAR(pill.x + pill.width / 2.0, kMain.x + kMain.width / 2.0, 1.5);
    indicator_.reset();
    ASSERT_TRUE(WaitForNoPill());
  }
}

// The person's own click on Stop ends the sessions through the daemon; the same
// click injected by the agent for a viewer never reaches the button; a viewer's
// drag by the handle moves the pill, only within the main display.
TEST_F(IndicatorProgram, StopIsThePersonsAndAViewerOnlyMovesThePill) {
  agent::app::testing::AllowedGrants grants;
  StartDaemon();
  agent::app::testing::FakeDaemon helperDaemon(/*daemonChannel=*/false);
  ASSERT_TRUE(helperDaemon.ok());
  agent::app::testing::AgentProcess agent({}, xvfb_->display(), {grants.environment()});
  ASSERT_TRUE(helperDaemon.Accept());
  const auto desktop = helperDaemon.Next();
  ASSERT_TRUE(desktop && desktop->has_desktop_changed()) << agent.Log();
  const uint32_t sequence = desktop->desktop_changed().sequence();
  // The agent's pointer positions span the main display in 0..65535.
  auto to = [](int pixel, int origin, int side) {
    return static_cast<uint32_t>(
        std::ceil(static_cast<double>(pixel - origin) * 65535.0 / (side - 1)));
  };
  auto move = [&](int x, int y) {
    pb::ServiceToHelper m;
    m.set_desktop_sequence(sequence);
    m.mutable_pointer_move()->set_x(to(x, kMain.x, kMain.width));
    m.mutable_pointer_move()->set_y(to(y, kMain.y, kMain.height));
    ASSERT_TRUE(helperDaemon.Send(m));
  };
  auto button = [&](bool pressed) {
    pb::ServiceToHelper m;
    m.set_desktop_sequence(sequence);
    m.mutable_pointer_button()->set_button(pb::MOUSE_BUTTON_LEFT);
    m.mutable_pointer_button()->set_pressed(pressed);
    ASSERT_TRUE(helperDaemon.Send(m));
  };
  platform::ui::testing::RawButtonWatch watch(xvfb_->display());
  platform::ui::testing::PersonDevices person(xvfb_->display());
  ASSERT_TRUE(person.ok());

  StartIndicator();
  ASSERT_TRUE(daemon_->WaitForAccepted(1));
  ASSERT_TRUE(daemon_->Send(Status({{"Ann", pb::SESSION_ACCESS_CONTROL}})));
  auto shown = WaitForPill();
  ASSERT_TRUE(shown);
  const auto m = Measure(shown->first, shown->second);
  ASSERT_TRUE(m);
  const int stopX = m->stop.x + m->stop.width / 2;
  const int stopY = m->stop.y + m->stop.height / 2;

  // The viewer's click on Stop, through the agent: diverted.
  move(stopX, stopY);
  button(true);
  button(false);
  ASSERT_TRUE(watch.WaitForRelease(std::string(platform::input::kCoreXTestPointer))) << agent.Log();
  // The person's own click, after it in the server's order: the first and only
  // message the daemon gets is this Stop.
  person.Click(stopX, stopY);
  ASSERT_TRUE(watch.WaitForRelease("person XTEST pointer"));
  const auto first = daemon_->Next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->has_stop());
  EXPECT_TRUE(Journal("Stop pressed."));
  EXPECT_EQ(JournalCount("Stop pressed."), 1);
  EXPECT_TRUE(WaitForNoPill());

  // A viewer drags the pill by its handle far to the left and up: it follows
  // up, and stops at the main display's left edge.
  ASSERT_TRUE(daemon_->Send(Status({{"Ann", pb::SESSION_ACCESS_CONTROL}})));
  shown = WaitForPill();
  ASSERT_TRUE(shown);
  const XRect before = shown->second;
  const int grabX = before.x + 40, grabY = before.y + before.height / 2;
  move(grabX, grabY);
  button(true);
  move(grabX - 200, grabY - 150);
  move(kMain.x + 5, grabY - 300);
  button(false);
  ASSERT_TRUE(watch.WaitForRelease(std::string(platform::input::kCoreXTestPointer)));
  auto moved = WaitForPill([&](const Screenshot&, const XRect& pill) { return pill != before; });
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->first.SavePng(ScreenshotFolder() + "/dragged-by-viewer.png"));
  EXPECT_EQ(moved->second.x, kMain.x);
  EXPECT_NEAR(moved->second.y, before.y - 300, 1);
  EXPECT_EQ(moved->second.width, before.width);
  // Nothing of the viewer's reached the daemon, and the session goes on.
  EXPECT_FALSE(daemon_->Next(0ms));
  EXPECT_FALSE(indicator_->Wait(0ms));
}

TEST_F(IndicatorProgram, ExitsZeroAtOnceWhenThisSignInClosedRemoteAccess) {
  StartDaemon();
  StartIndicator();
  ASSERT_TRUE(daemon_->WaitForAccepted(1));
  ASSERT_TRUE(
      daemon_->Send(Status({{"Ann", pb::SESSION_ACCESS_VIEW}}, pb::CLOSE_BLOCK_HOLDER_OTHER)));
  ASSERT_TRUE(WaitForPill());
  EXPECT_FALSE(indicator_->Wait(0ms));
  ASSERT_TRUE(daemon_->Send(
      Status({{"Ann", pb::SESSION_ACCESS_VIEW}}, pb::CLOSE_BLOCK_HOLDER_THIS_SIGN_IN)));
  EXPECT_EQ(indicator_->Wait(), 0) << indicator_->StandardError();
  EXPECT_TRUE(Journal("This sign-in closed remote access: the indicator closes."));
}

TEST_F(IndicatorProgram, ExitsThreeOnAnUntrustedServerAndSixOnAnotherVersion) {
  // A daemon that answers with protocol version 2.
  {
    const int listen = agent::shared::testing::ListenOn(kSocket);
    ASSERT_GE(listen, 0);
    ::chmod(kSocket, 0666);
    StartIndicator();
    const int fd = ::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC);
    testing::Peer peer(fd);
    ASSERT_TRUE(peer.message());
    peer.send(testing::Frame(testing::Welcome(2)));
    EXPECT_EQ(indicator_->Wait(), 6) << indicator_->StandardError();
    ::close(listen);
    const auto warning = platform::syslog::testing::WaitForJournal(
        kIdent, "Indicator: Can't speak to this daemon (versionMismatch): exiting.");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->priority, 3);
  }
  // A socket of another user at the daemon's path.
  ::unlink(kSocket);
  ::chmod(kDaemonFolder, 0777);
  agent::shared::testing::ForeignListener foreign(kSocket, kUser, false);
  ASSERT_TRUE(foreign.ready());
  StartIndicator();
  EXPECT_EQ(indicator_->Wait(), 3) << indicator_->StandardError();
  EXPECT_TRUE(Journal("Can't speak to this daemon (untrustedServer): exiting."));
  const auto entries = platform::syslog::testing::JournalEntries(kIdent);
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& e) {
    return e.message.rfind("Indicator: Server refused: untrusted(\"", 0) == 0 && e.priority == 3;
  }));
}

TEST_F(IndicatorProgram, WaitsForItsSessionOnTheConsoleAndReconnects) {
  // Another user has the console: the indicator starts but doesn't connect.
  WriteRecord("Name=alice\nUID=1000\n");
  StartDaemon();
  StartIndicator();
  ASSERT_TRUE(Journal("Started.")) << indicator_->StandardError();
  EXPECT_EQ(daemon_->accepted(), 0);
  // This user's session comes to the console: it connects.
  WriteRecord("Name=nobody\nUID=65534\n");
  ASSERT_TRUE(daemon_->WaitForAccepted(1));
  EXPECT_TRUE(Journal("Connected."));
  // The daemon goes away and comes back: one line per outage.
  daemon_.reset();
  ASSERT_TRUE(Journal("Connection ended (closed); trying again."));
  StartDaemon();
  ASSERT_TRUE(daemon_->WaitForAccepted(1));
  EXPECT_TRUE(Journal("Connected again."));
  EXPECT_EQ(JournalCount("Connection ended (closed); trying again."), 1);
  EXPECT_EQ(JournalCount("Connection ended (noService); trying again."), 0);
  EXPECT_FALSE(indicator_->Wait(0ms));
}

TEST_F(IndicatorProgram, TheClipboardBridgeBetweenTheViewerAndThisDesktop) {
  platform::ui::testing::ClipboardPeer other(xvfb_->display());
  ASSERT_TRUE(other.ok());
  StartDaemon();
  StartIndicator();
  ASSERT_TRUE(daemon_->WaitForAccepted(1));
  // Copied before any session may use the clipboard: never sent.
  other.Own({{"UTF8_STRING", "before"}});
  ASSERT_TRUE(daemon_->Send(Status({{"Ann", pb::SESSION_ACCESS_CONTROL}},
                                   pb::CLOSE_BLOCK_HOLDER_NONE, /*clipboard=*/true)));
  ASSERT_TRUE(Journal("Watching the clipboard: a connected session may use it."));

  // The viewer's text lands on the CLIPBOARD, marked for clipboard monitors to skip.
  pb::ServiceToIndicator fromViewer;
  fromViewer.mutable_clipboard_text()->set_text("from the viewer");
  ASSERT_TRUE(daemon_->Send(fromViewer));
  ASSERT_TRUE(Journal("The viewer's clipboard text set: 15 characters."));
  EXPECT_EQ(other.Read("UTF8_STRING"), "from the viewer");
  const auto targets = other.Targets();
  for (const char* mark : {"org.nspasteboard.ConcealedType", "org.nspasteboard.TransientType"}) {
    EXPECT_NE(std::find(targets.begin(), targets.end(), mark), targets.end()) << mark;
  }

  // A password manager's copy stays here; so does one over the cap.
  other.Own({{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
  ASSERT_TRUE(Journal("A local copy marked for clipboard monitors to skip: not sent."));
  other.Own({{"UTF8_STRING", std::string(1'048'577, 'x')}});
  ASSERT_TRUE(Journal("A local copy over the clipboard's cap: not sent."));
  // Exactly the cap crosses: the first text the daemon gets, so neither the
  // text from before, nor the viewer's own, nor the secret went before it.
  other.Own({{"UTF8_STRING", std::string(1'048'576, 'y')}});
  const auto first = daemon_->Next();
  ASSERT_TRUE(first && first->has_clipboard_text());
  EXPECT_EQ(first->clipboard_text().text().size(), 1'048'576u);
  other.Own({{"UTF8_STRING", "after"}});
  const auto second = daemon_->Next();
  ASSERT_TRUE(second && second->has_clipboard_text());
  EXPECT_EQ(second->clipboard_text().text(), "after");
  EXPECT_TRUE(Journal("Local clipboard text for the viewer: 5 characters."));
  // The log counts characters and never holds a text.
  for (const auto& e : platform::syslog::testing::JournalEntries(kIdent)) {
    EXPECT_EQ(e.message.find("hunter2"), std::string::npos);
    EXPECT_EQ(e.message.find("from the viewer"), std::string::npos);
  }
}

}  // namespace
}  // namespace trd::indicator
