// The relays between a viewer session and the agent, over a real agent link: the video
// relay's keyframe waits and switch notices, the input relay with the console input gate and
// its routing table, the Ctrl-Alt-Del sender, the clipboard relay with its limits and the
// pacer.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "base/test_wait.h"
#include "daemon/host/interop/failure.h"
#include "daemon/sessions/clipboard_relay.h"
#include "daemon/sessions/ctrl_alt_del_sender.h"
#include "daemon/sessions/input_relay.h"
#include "daemon/sessions/video_relay.h"

namespace trd::daemon::sessions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Case = pb::ServiceToHelper::MessageCase;
using remote::ConsoleOwner;
using supervision::ConsoleView;

const ConsoleView kSettled{pb::INPUT_DESKTOP_DEFAULT, ConsoleOwner::SignedIn("ACCOUNT-A")};
const ConsoleView kUnsettled{pb::INPUT_DESKTOP_UNSPECIFIED, ConsoleOwner::SignedIn("ACCOUNT-A")};

// A real agent link with an attached queue, read back in order.
struct Link {
  asio::thread_pool pool{1};
  std::shared_ptr<supervision::HelperLink> link =
      std::make_shared<supervision::HelperLink>(pool.get_executor());
  supervision::HelperQueueReader reader = link->Attach(7);

  ~Link() { pool.join(); }
  std::vector<pb::ServiceToHelper> Take() {
    std::vector<pb::ServiceToHelper> taken;
    while (reader->Count() > 0) {
      taken.push_back(*asio::co_spawn(pool, reader->ReadAsync({}), asio::use_future).get());
    }
    return taken;
  }
  std::vector<Case> TakeCases() {
    std::vector<Case> cases;
    for (const auto& m : Take()) cases.push_back(m.message_case());
    return cases;
  }
};

pb::HelperToService Frame(bool keyframe) {
  using namespace std::string_literals;
  pb::HelperToService m;
  m.mutable_video_frame()->set_keyframe(keyframe);
  m.mutable_video_frame()->set_access_unit(keyframe ? "\x00\x00\x01\x65kk"s
                                                    : "\x00\x00\x01\x41xx"s);
  return m;
}

pb::HelperToService Desktop(pb::InputDesktop desktop, uint32_t sequence,
                            std::optional<bool> locked = false) {
  pb::HelperToService m;
  m.mutable_desktop_changed()->set_desktop(desktop);
  m.mutable_desktop_changed()->set_sequence(sequence);
  if (locked) m.mutable_desktop_changed()->set_screen_locked(*locked);
  return m;
}

// --- Video relay ---------------------------------------------------------------------------

struct FakeTrack final : IVideoSender {
  bool TrySendFrame(std::span<const uint8_t> unit) override {
    sent.emplace_back(unit.begin(), unit.end());
    return !failing;
  }
  std::vector<std::string> sent;
  bool failing = false;
};

struct FakeSession final : IDesktopSwitchNotices, IControlSender {
  void Switching(ConsoleOwnerKind to) override { switching.push_back(to); }
  bool SendControl(const std::string& message) override {
    control.push_back(message);
    return true;
  }
  std::vector<ConsoleOwnerKind> switching;
  std::vector<std::string> control;
};

struct RecordingVideoLog final : IVideoRelayLog {
  void FrameFromHelper(std::chrono::nanoseconds, bool keyframe, size_t) override {
    from_helper.push_back(keyframe);
  }
  void FirstFrame(std::chrono::nanoseconds, bool keyframe, size_t) override {
    first_sent.push_back(keyframe);
  }
  void Stats(const VideoStatsSample& sample) override { samples.push_back(sample); }
  std::vector<bool> from_helper, first_sent;
  std::vector<VideoStatsSample> samples;
};

struct VideoFixture : ::testing::Test {
  Link link;
  std::shared_ptr<RecordingVideoLog> log = std::make_shared<RecordingVideoLog>();
  VideoRelay relay{link.link, log};
  std::shared_ptr<FakeTrack> track = std::make_shared<FakeTrack>();
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<BitrateController> controller = std::make_shared<BitrateController>(
      4'000'000, 8'000'000, 30, BitrateTunings::Uniform(BitrateTuning::Responsive()));

  void Attach() {
    ASSERT_TRUE(relay.Attach(std::make_shared<remote::AccountHandoff>(nullptr), track, controller,
                             session, session));
  }
  void Send(const pb::HelperToService& m, const ConsoleView& view = kSettled) {
    relay.OnHelperMessage(m, view);
  }
  VideoStatsSample Rest() {
    relay.Detach();
    EXPECT_EQ(log->samples.size(), 1u);
    return log->samples.empty() ? VideoStatsSample{} : log->samples.back();
  }
};

TEST_F(VideoFixture, AttachStartsAtTheTargetAndWaitsForTheFirstKeyframe) {
  Attach();
  const auto start = link.Take();
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].start_video().settings().target_bitrate_bps(), 4'000'000u);
  EXPECT_EQ(start[0].start_video().settings().max_frame_rate(), 30u);
  EXPECT_THROW(relay.Attach(std::make_shared<remote::AccountHandoff>(nullptr), track, controller,
                            session, session),
               host::interop::InvalidOperationException);

  // The first frame that isn't a keyframe asks for one; later ones are dropped quietly.
  Send(Frame(false));
  Send(Frame(false));
  Send(Frame(false));
  EXPECT_EQ(link.TakeCases(), std::vector{Case::kKeyframeRequest});
  EXPECT_TRUE(track->sent.empty());
  Send(Frame(true));
  Send(Frame(false));
  EXPECT_EQ(track->sent.size(), 2u);
  EXPECT_TRUE(link.Take().empty());
  // Event 801 once for the start, though its frame was dropped; 802 for the first one sent.
  EXPECT_EQ(log->from_helper, std::vector{false});
  EXPECT_EQ(log->first_sent, std::vector{true});

  const VideoStatsSample rest = Rest();
  EXPECT_EQ(rest.FramesFromHelper, 5);
  EXPECT_EQ(rest.AwaitingKeyframe, 3);
  EXPECT_EQ(rest.FramesSent, 2);
  EXPECT_EQ(link.TakeCases(), std::vector{Case::kStopVideo});
}

TEST_F(VideoFixture, AFailedSendWaitsForAKeyframeAskingOnce) {
  Attach();
  Send(Frame(true));
  track->failing = true;
  Send(Frame(false));
  track->failing = false;
  link.Take();
  Send(Frame(false));
  Send(Frame(false));
  EXPECT_EQ(link.TakeCases(), std::vector{Case::kKeyframeRequest});
  Send(Frame(true));
  EXPECT_EQ(track->sent.size(), 3u);  // key, the failed one, key
  const VideoStatsSample rest = Rest();
  EXPECT_EQ(rest.FailedSends, 1);
  EXPECT_EQ(rest.AwaitingKeyframe, 2);
}

TEST_F(VideoFixture, AnUnsettledConsoleHoldsFramesBackUntilTheNextKeyframe) {
  Attach();
  Send(Frame(true));
  Send(Frame(false), kUnsettled);
  Send(Desktop(pb::INPUT_DESKTOP_UNSPECIFIED, 2), kUnsettled);
  link.Take();
  Send(Frame(false));  // settled again, but not a keyframe
  EXPECT_EQ(link.TakeCases(), std::vector{Case::kKeyframeRequest});
  Send(Frame(true));
  EXPECT_EQ(track->sent.size(), 2u);
  EXPECT_EQ(track->sent.back().substr(3, 1), "\x65");
  EXPECT_EQ(Rest().HeldBack, 1);
}

TEST_F(VideoFixture, ANewAgentStartsAtTheCurrentTargetFromAKeyframe) {
  Attach();
  Send(Frame(true));
  // A retarget queues its settings; the change of agent then starts at that target.
  auto lower = relay.OnQuality(1'000'000, 15, std::chrono::steady_clock::now());
  ASSERT_TRUE(lower);
  link.Take();
  relay.OnHelperChanged();
  const auto start = link.Take();
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].start_video().settings().target_bitrate_bps(), lower->BitrateBps);
  EXPECT_EQ(start[0].start_video().settings().max_frame_rate(), lower->FrameRate);
  Send(Frame(false));
  EXPECT_EQ(link.TakeCases(), std::vector{Case::kKeyframeRequest});
  EXPECT_EQ(track->sent.size(), 1u);
  // A second start is logged again (801 and 802 once per start).
  Send(Frame(true));
  EXPECT_EQ(log->from_helper, (std::vector{true, false}));
  EXPECT_EQ(log->first_sent, (std::vector{true, true}));
}

TEST_F(VideoFixture, AConsoleSwitchIsToldAndEndsWithTheFirstFrameOfTheNewAgent) {
  Attach();
  relay.OnConsoleMoving(ConsoleOwnerKind::Nobody);
  EXPECT_EQ(session->switching, std::vector{ConsoleOwnerKind::Nobody});
  Send(Frame(true));  // the old agent's frame: still moving
  EXPECT_TRUE(session->control.empty());
  relay.OnHelperChanged();
  Send(Frame(true));
  ASSERT_EQ(session->control.size(), 1u);
  EXPECT_NE(session->control[0].find("\"desktopSwitched\""), std::string::npos);
  Send(Frame(true));
  EXPECT_EQ(session->control.size(), 1u);
}

TEST_F(VideoFixture, WithoutAViewerNothingIsQueued) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(relay.OnReport(0.5, 10ms, now), std::nullopt);
  EXPECT_EQ(relay.OnRemb(100'000, now), std::nullopt);
  relay.OnKeyframeRequested();
  relay.OnHelperChanged();
  relay.Detach();
  Send(Frame(true));
  EXPECT_TRUE(link.Take().empty());
  // With one, the viewer's keyframe requests go to the agent as they come.
  Attach();
  link.Take();
  relay.OnKeyframeRequested();
  relay.OnKeyframeRequested();
  EXPECT_EQ(link.TakeCases(), (std::vector{Case::kKeyframeRequest, Case::kKeyframeRequest}));
}

// --- Console input gate and input relay --------------------------------------------------------

pb::ServiceToHelper Input(Case kind, bool pressed = true) {
  pb::ServiceToHelper m;
  switch (kind) {
    case Case::kPointerMove:
      m.mutable_pointer_move()->set_x(10);
      break;
    case Case::kPointerButton:
      m.mutable_pointer_button()->set_button(pb::MOUSE_BUTTON_LEFT);
      m.mutable_pointer_button()->set_pressed(pressed);
      break;
    case Case::kPointerWheel:
      m.mutable_pointer_wheel()->set_delta_y(-120);
      break;
    case Case::kKeyInput:
      m.mutable_key_input()->set_scan_code(30);
      m.mutable_key_input()->set_pressed(pressed);
      break;
    case Case::kTextInput:
      m.mutable_text_input()->set_text("h\xC3\xA9");
      break;
    default:
      break;
  }
  return m;
}

TEST(InputRoutingTest, EveryConsoleUserAgainstEveryView) {
  using V = InputView;
  using R = InputRoute;
  const remote::ConsoleUser users[] = {
      remote::ConsoleUser::SignedIn(501, 7), remote::ConsoleUser::LoginWindow(false),
      remote::ConsoleUser::LoginWindow(true), remote::ConsoleUser{}};
  // Rows: the users above; columns: Unknown, UserDesktop, LoginWindow, LockScreen.
  const R expected[4][4] = {
      {R::None, R::AllKinds, R::None, R::None},
      {R::None, R::None, R::PointerAndKeys, R::None},
      {R::None, R::None, R::None, R::None},
      {R::None, R::None, R::None, R::None},
  };
  for (int u = 0; u < 4; ++u) {
    for (int v = 0; v < 4; ++v) {
      EXPECT_EQ(InputRouting::For(users[u], static_cast<V>(v), Case::kKeyInput), expected[u][v])
          << u << " " << v;
    }
  }
  EXPECT_THROW(InputRouting::For(users[0], V::UserDesktop, Case::kStartVideo),
               host::interop::ArgumentOutOfRangeException);

  pb::DesktopChanged d;
  d.set_desktop(pb::INPUT_DESKTOP_DEFAULT);
  EXPECT_EQ(InputRouting::ViewOf(d), V::UserDesktop);
  d.set_desktop(pb::INPUT_DESKTOP_WINLOGON);
  EXPECT_EQ(InputRouting::ViewOf(d), V::LockScreen);  // no lock state: locked
  d.set_screen_locked(false);
  EXPECT_EQ(InputRouting::ViewOf(d), V::LoginWindow);
}

TEST(ConsoleInputGateTest, RoutesPassTheirKindsAndReleasesAlwaysPass) {
  remote::ConsoleUser user = remote::ConsoleUser::SignedIn(501, 7);
  ConsoleInputGate gate([&] { return user; });
  const Case kinds[] = {Case::kPointerMove, Case::kPointerButton, Case::kPointerWheel,
                        Case::kKeyInput, Case::kTextInput};
  struct Row {
    remote::ConsoleUser user;
    InputView view;
    bool passes[5];  // move, button press, wheel, key press, text
  };
  const Row rows[] = {
      {remote::ConsoleUser::SignedIn(501, 7), InputView::UserDesktop, {1, 1, 1, 1, 1}},
      {remote::ConsoleUser::LoginWindow(false), InputView::LoginWindow, {1, 1, 0, 1, 0}},
      // A signed-in user with the login window shown: nothing is pressed there.
      {remote::ConsoleUser::SignedIn(501, 7), InputView::LoginWindow, {0, 0, 0, 0, 0}},
      {remote::ConsoleUser::LoginWindow(true), InputView::LoginWindow, {0, 0, 0, 0, 0}},
      {remote::ConsoleUser::SignedIn(501, 7), InputView::LockScreen, {0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    user = row.user;
    gate.ReadConsole();
    gate.ViewChanged(row.view);
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(gate.Allows(Input(kinds[k])), row.passes[k])
          << LogName(row.view) << " " << int(kinds[k]);
    }
    EXPECT_TRUE(gate.Allows(Input(Case::kKeyInput, false))) << LogName(row.view);
    EXPECT_TRUE(gate.Allows(Input(Case::kPointerButton, false))) << LogName(row.view);
  }
  // Before any desktop report nothing passes, releases included.
  gate.ViewChanged(InputView::Unknown);
  EXPECT_FALSE(gate.Allows(Input(Case::kKeyInput, false)));
}

TEST(ConsoleInputGateTest, AReadingThatFailsClosesTheGateButForReleases) {
  bool failing = false;
  ConsoleInputGate gate([&] {
    if (failing) throw host::interop::InvalidOperationException("unreadable");
    return remote::ConsoleUser::SignedIn(501, 7);
  });
  gate.ReadConsole();
  gate.ViewChanged(InputView::UserDesktop);
  EXPECT_TRUE(gate.Allows(Input(Case::kTextInput)));
  failing = true;
  EXPECT_THROW(gate.ReadConsole(), host::interop::InvalidOperationException);
  gate.ConsoleUnreadable();
  EXPECT_FALSE(gate.Allows(Input(Case::kPointerMove)));
  EXPECT_TRUE(gate.Allows(Input(Case::kKeyInput, false)));
  failing = false;
  gate.ReadConsole();
  EXPECT_TRUE(gate.Allows(Input(Case::kPointerMove)));
}

TEST(InputRelayTest, DecidesHeldRefusedOrSentAndStampsTheDesktopSequence) {
  Link link;
  remote::ConsoleUser user = remote::ConsoleUser::SignedIn(501, 7);
  auto gate = std::make_shared<ConsoleInputGate>([&] { return user; });
  gate->ReadConsole();
  InputRelay relay(link.link, gate);

  EXPECT_EQ(relay.FromViewer(Input(Case::kPointerMove)), InputOutcome::NotAllowed);
  relay.Attach(std::make_shared<remote::AccountHandoff>(nullptr));
  EXPECT_THROW(relay.Attach(std::make_shared<remote::AccountHandoff>(nullptr)),
               host::interop::InvalidOperationException);
  EXPECT_FALSE(relay.Admits());
  // Before the agent reports a desktop: held, not refused by the gate.
  EXPECT_EQ(relay.FromViewer(Input(Case::kKeyInput)), InputOutcome::Held);
  relay.OnHelperMessage(Desktop(pb::INPUT_DESKTOP_DEFAULT, 41), kUnsettled);
  EXPECT_EQ(relay.FromViewer(Input(Case::kKeyInput)), InputOutcome::Held);
  relay.OnHelperMessage(Desktop(pb::INPUT_DESKTOP_DEFAULT, 42), kSettled);
  EXPECT_TRUE(relay.Admits());
  EXPECT_EQ(relay.FromViewer(Input(Case::kTextInput)), InputOutcome::Sent);
  // The login window at a signed-in console: a press is refused, its release passes.
  relay.OnHelperMessage(Desktop(pb::INPUT_DESKTOP_WINLOGON, 43, false), kSettled);
  EXPECT_EQ(relay.FromViewer(Input(Case::kKeyInput)), InputOutcome::NotDelivered);
  EXPECT_EQ(relay.FromViewer(Input(Case::kKeyInput, false)), InputOutcome::Sent);
  const auto sent = link.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].desktop_sequence(), 42u);
  EXPECT_EQ(sent[1].desktop_sequence(), 43u);

  pb::ServiceToHelper invalid = Input(Case::kKeyInput);
  invalid.mutable_key_input()->set_scan_code(128);
  EXPECT_THROW(relay.FromViewer(invalid), host::interop::ArgumentException);
  try {
    relay.FromViewer(invalid);
  } catch (const host::interop::ArgumentException& e) {
    EXPECT_STREQ(e.what(), "Not valid input: key_input.");
  }

  // A new agent: held until it reports a desktop; a full queue: not delivered.
  relay.OnHelperChanged();
  EXPECT_EQ(relay.FromViewer(Input(Case::kPointerMove)), InputOutcome::Held);
  relay.OnHelperMessage(Desktop(pb::INPUT_DESKTOP_DEFAULT, 1), kSettled);
  while (link.link->TrySend(Input(Case::kPointerMove))) {
  }
  EXPECT_EQ(relay.FromViewer(Input(Case::kPointerMove)), InputOutcome::NotDelivered);
  relay.Detach();
  EXPECT_EQ(relay.FromViewer(Input(Case::kPointerMove)), InputOutcome::NotAllowed);
}

// --- Ctrl-Alt-Del ----------------------------------------------------------------------------

struct CtrlAltDelFixture : ::testing::Test {
  asio::thread_pool pool{2};
  // The clock reads the scripted values in turn, then stays at the last one.
  std::vector<int64_t> scripted = {1000};
  std::atomic<size_t> reads{0};
  CtrlAltDelSender sender{200ms, [this] {
                            const size_t i = std::min(reads++, scripted.size() - 1);
                            return std::chrono::steady_clock::time_point(scripted[i] * 1ms);
                          }};

  std::future<CtrlAltDelResult> Start(std::function<bool()> try_send,
                                      base::CancellationToken cancel = {}) {
    return asio::co_spawn(pool, sender.SendAsync(std::move(try_send), cancel), asio::use_future);
  }
  ~CtrlAltDelFixture() { pool.join(); }
};

TEST_F(CtrlAltDelFixture, OutcomesByWhatTheFacilityAndTheAgentDo) {
  // Nothing reported yet: unobservable once sent; refused by the facility: unavailable.
  EXPECT_EQ(Start([] { return false; }).get(), CtrlAltDelResult{CtrlAltDelOutcome::Unavailable});
  EXPECT_EQ(Start([] { return true; }).get().Outcome, CtrlAltDelOutcome::Unobservable);
  sender.OnHelperMessage(Desktop(pb::INPUT_DESKTOP_WINLOGON, 1));
  EXPECT_EQ(Start([] { return true; }).get().Outcome, CtrlAltDelOutcome::Unobservable);

  // On the user's desktop the secure desktop is waited for: shown, with its time. The clock
  // reads 1000 ms at the request, 1003 ms once it was sent and 1123 ms at the agent's report.
  sender.OnHelperMessage(Desktop(pb::INPUT_DESKTOP_DEFAULT, 2));
  reads = 0;
  scripted = {1000, 1003, 1123};
  auto shown = Start([] { return true; });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return reads.load() >= 2; }));
  sender.OnHelperMessage(Desktop(pb::INPUT_DESKTOP_WINLOGON, 3));
  const CtrlAltDelResult result = shown.get();
  EXPECT_EQ(result, (CtrlAltDelResult{CtrlAltDelOutcome::Shown, 3ms, 123ms}));
  EXPECT_EQ(LogText(result), "Shown (sent in 3 ms, Winlogon reported 123 ms after the press)");

  // No report within the wait: no effect.
  sender.OnHelperMessage(Desktop(pb::INPUT_DESKTOP_DEFAULT, 4));
  const CtrlAltDelResult none = Start([] { return true; }).get();
  EXPECT_EQ(none.Outcome, CtrlAltDelOutcome::NoEffect);
  EXPECT_EQ(LogText(none), "NoEffect (sent in 0 ms)");
  EXPECT_EQ(LogText(CtrlAltDelResult{CtrlAltDelOutcome::Unavailable}), "Unavailable");
}

TEST_F(CtrlAltDelFixture, ASecondRequestIsBusyAndACancellationEndsTheWait) {
  sender.OnHelperMessage(Desktop(pb::INPUT_DESKTOP_DEFAULT, 1));
  base::CancellationSource cancel;
  std::promise<void> sent;
  auto first = Start(
      [&] {
        sent.set_value();
        return true;
      },
      cancel.Token());
  sent.get_future().wait();
  EXPECT_EQ(Start([] { return true; }).get(), CtrlAltDelResult{CtrlAltDelOutcome::Busy});
  cancel.Cancel();
  EXPECT_THROW(first.get(), boost::system::system_error);
  // The running mark is cleared after a cancellation too.
  EXPECT_EQ(Start([] { return false; }).get().Outcome, CtrlAltDelOutcome::Unavailable);
}

// --- Clipboard relay and pacer -------------------------------------------------------------

TEST(ClipboardRelayTest, TextsFitByTheirUtf8Size) {
  const std::string ascii(1'048'576, 'a');
  EXPECT_TRUE(ClipboardRelay::Fits(ascii));
  EXPECT_FALSE(ClipboardRelay::Fits(ascii + "a"));
  std::string wide;
  for (int i = 0; i < 524'289; ++i) wide += "\xE2\x82\xAC";  // within 1 Mi UTF-16 units
  EXPECT_FALSE(ClipboardRelay::Fits(wide));
  // A byte that isn't UTF-8 counts as the three of the replacement character.
  std::string broken(349'525, '\xFF');
  EXPECT_TRUE(ClipboardRelay::Fits(broken));
  EXPECT_FALSE(ClipboardRelay::Fits(broken + "\xFF"));
}

struct FakeLocal final : ILocalClipboard {
  bool TrySet(const std::string& text) override {
    set.push_back(text);
    return accepting;
  }
  std::vector<std::string> set;
  bool accepting = true;
};

struct FakeViewer final : IClipboardSender {
  bool TrySendClipboard(const std::string& text) override {
    sent.push_back(text);
    return true;
  }
  std::vector<std::string> sent;
};

TEST(ClipboardRelayTest, TextCrossesOnlyToAnUnlockedSettledDesktop) {
  ClipboardRelay relay;
  auto local = std::make_shared<FakeLocal>();
  auto viewer = std::make_shared<FakeViewer>();
  relay.AttachLocal(local);
  EXPECT_EQ(relay.FromViewer("a"), ClipboardOutcome::NotAllowed);
  relay.Attach(std::make_shared<remote::AccountHandoff>(nullptr), viewer);
  EXPECT_THROW(relay.Attach(std::make_shared<remote::AccountHandoff>(nullptr), viewer),
               host::interop::InvalidOperationException);

  // No agent report yet, then the screen locked (or its state absent): nothing crosses.
  EXPECT_EQ(relay.FromViewer("a"), ClipboardOutcome::NotNow);
  relay.OnHelperMessage(Desktop(pb::INPUT_DESKTOP_DEFAULT, 1, true), kSettled);
  EXPECT_EQ(relay.FromViewer("a"), ClipboardOutcome::NotNow);
  relay.OnHelperMessage(Desktop(pb::INPUT_DESKTOP_DEFAULT, 2, std::nullopt), kSettled);
  EXPECT_FALSE(relay.FromLocal("b"));
  EXPECT_FALSE(relay.MayReach(viewer.get()));

  relay.OnHelperMessage(Desktop(pb::INPUT_DESKTOP_DEFAULT, 3, false), kSettled);
  EXPECT_EQ(relay.FromViewer("a"), ClipboardOutcome::Sent);
  EXPECT_EQ(relay.FromViewer(std::string(1'048'577, 'x')), ClipboardOutcome::TooLarge);
  EXPECT_TRUE(relay.FromLocal("b"));
  EXPECT_FALSE(relay.FromLocal(std::string(1'048'577, 'x')));
  EXPECT_TRUE(relay.MayReach(viewer.get()));
  local->accepting = false;
  EXPECT_EQ(relay.FromViewer("c"), ClipboardOutcome::NotNow);
  EXPECT_EQ(local->set, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(viewer->sent, std::vector<std::string>{"b"});

  // An unsettled view, another desktop, a new agent: nothing crosses.
  relay.OnHelperMessage(Desktop(pb::INPUT_DESKTOP_DEFAULT, 4, false), kUnsettled);
  EXPECT_FALSE(relay.MayReach(viewer.get()));
  relay.OnHelperMessage(Desktop(pb::INPUT_DESKTOP_SCREEN_SAVER, 5, false),
                        ConsoleView{pb::INPUT_DESKTOP_SCREEN_SAVER, ConsoleOwner::SignedIn("A")});
  EXPECT_FALSE(relay.MayReach(viewer.get()));
  relay.OnHelperMessage(Desktop(pb::INPUT_DESKTOP_DEFAULT, 6, false), kSettled);
  relay.OnHelperChanged();
  EXPECT_FALSE(relay.MayReach(viewer.get()));

  // Detach by another session leaves the viewer; the local side is replaced, and only it
  // detaches itself.
  relay.OnHelperMessage(Desktop(pb::INPUT_DESKTOP_DEFAULT, 1, false), kSettled);
  FakeViewer other;
  relay.Detach(&other);
  EXPECT_TRUE(relay.MayReach(viewer.get()));
  auto second = std::make_shared<FakeLocal>();
  relay.AttachLocal(second);
  relay.DetachLocal(local.get());
  EXPECT_EQ(relay.FromViewer("d"), ClipboardOutcome::Sent);
  EXPECT_EQ(second->set, std::vector<std::string>{"d"});
  relay.Detach(viewer.get());
  EXPECT_FALSE(relay.FromLocal("e"));
}

TEST(ClipboardPacerTest, OnlyTheNewestGoesAtMostEveryHalfSecond) {
  std::chrono::steady_clock::time_point now{1h};
  ClipboardPacer pacer([&] { return now; });
  EXPECT_EQ(pacer.Offer("one", 0), "one");
  now += 100ms;
  EXPECT_EQ(pacer.Offer("two", 0), std::nullopt);
  now += 100ms;
  EXPECT_EQ(pacer.Offer("three", 0), std::nullopt);
  EXPECT_EQ(pacer.Replaced(), 1);
  now += 299ms;
  EXPECT_EQ(pacer.Due(0), std::nullopt);
  now += 1ms;
  EXPECT_EQ(pacer.Due(ClipboardPacer::kMaxBuffered + 1), std::nullopt)
      << "more than 1 MiB buffered";
  EXPECT_EQ(pacer.Due(ClipboardPacer::kMaxBuffered), "three");
  EXPECT_FALSE(pacer.HasWaiting());
  EXPECT_EQ(pacer.Due(0), std::nullopt);
  now += 1s;
  pacer.Drop();  // nothing waits: nothing counted
  pacer.Offer("four", ClipboardPacer::kMaxBuffered + 1);
  pacer.Drop();
  EXPECT_EQ(pacer.Dropped(), 1);
  EXPECT_EQ(pacer.Replaced(), 1);
}

}  // namespace
}  // namespace trd::daemon::sessions
