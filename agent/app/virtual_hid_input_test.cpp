#include "agent/app/virtual_hid_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "agent/app/testing/test_log.h"
#include "agent/shared/key_tables.h"

namespace trd::agent::app {
namespace {

using shared::InputEvent;
using shared::MouseButton;
using shared::ScanCode;
using Bytes = std::vector<uint8_t>;

class FakeSender final : public HidReportSending {
 public:
  bool send(const Bytes& report) override {
    sent.push_back(report);
    return accept;
  }
  std::vector<Bytes> sent;
  bool accept = true;
};

struct HidFixture : ::testing::Test {
  testing::TestLog log;
  bool on_console = true;
  std::shared_ptr<HidInjector> hid =
      std::make_shared<HidInjector>([this] { return on_console; }, log.log());
  std::shared_ptr<FakeSender> keyboard = std::make_shared<FakeSender>();
  std::shared_ptr<FakeSender> pointer = std::make_shared<FakeSender>();
  DropCounter counter{hid};
  void SetUp() override { hid->attach(keyboard, pointer); }
  static InputEvent A(bool pressed) { return InputEvent::key(ScanCode{30, false}, pressed); }
};

TEST_F(HidFixture, NothingIsTakenBeforeTheLoginWindowHasTheConsole) {
  counter.inject(A(true));
  EXPECT_EQ(counter.dropped(), 1);
  EXPECT_TRUE(keyboard->sent.empty());
  hid->consoleChanged(true);
  counter.inject(A(true));
  counter.inject(A(true));  // a repeated press: delivered without a report
  EXPECT_EQ(counter.dropped(), 1);
  ASSERT_EQ(keyboard->sent.size(), 1u);
  EXPECT_EQ(keyboard->sent[0], (Bytes{0, 0, 0x04, 0, 0, 0, 0, 0}));
  counter.inject(InputEvent::key(ScanCode{31, false}, false));  // not held
  EXPECT_EQ(counter.dropped(), 2);
  for (auto e : {InputEvent::pointerButton(MouseButton::back, true),
                 InputEvent::pointerWheel(0, 120), InputEvent::text("x")}) {
    counter.inject(e);
  }
  EXPECT_EQ(counter.dropped(), 5);
  EXPECT_TRUE(pointer->sent.empty());
}

TEST_F(HidFixture, ARefusedReportReleasesEverythingBeforeTheNextInput) {
  hid->consoleChanged(true);
  keyboard->accept = false;
  counter.inject(A(true));
  counter.inject(A(false));  // unsure: the release is tried first, still refused
  EXPECT_EQ(counter.dropped(), 2);
  keyboard->accept = true;
  keyboard->sent.clear();
  counter.inject(InputEvent::key(ScanCode{48, false}, true));  // B
  ASSERT_EQ(keyboard->sent.size(), 2u);
  EXPECT_EQ(keyboard->sent[0], Bytes(8, 0));
  EXPECT_EQ(keyboard->sent[1], (Bytes{0, 0, 0x05, 0, 0, 0, 0, 0}));
  EXPECT_EQ(log.Messages("Input"),
            (std::vector<std::string>{"The virtual HID keyboard refused a report: its keys are "
                                      "released before its next input."}));
}

TEST_F(HidFixture, LeavingTheConsoleReleasesButtonsWhereThePointerIs) {
  hid->consoleChanged(true);
  counter.inject(InputEvent::pointerMove(65535, 0));
  counter.inject(InputEvent::pointerButton(MouseButton::left, true));
  hid->consoleChanged(false);
  ASSERT_EQ(pointer->sent.size(), 3u);
  EXPECT_EQ(pointer->sent[1], (Bytes{1, 0xFF, 0x7F, 0, 0, 0}));
  EXPECT_EQ(pointer->sent[2], (Bytes{0, 0xFF, 0x7F, 0, 0, 0}));
  hid->stop();
  hid->consoleChanged(true);
  counter.inject(A(true));
  EXPECT_EQ(counter.dropped(), 1);
}

TEST_F(HidFixture, ReleaseRetryKeepsTryingEverySecondQuietly) {
  auto clock = std::make_shared<shared::ManualDeadlineScheduler>(
      shared::UptimeInstant(std::chrono::nanoseconds(1)));
  auto retry = std::make_shared<HidReleaseRetry>(hid, clock);
  retry->start();
  hid->consoleChanged(true);
  counter.inject(A(true));
  keyboard->accept = false;
  hid->releaseAll();
  const size_t before = keyboard->sent.size();
  clock->advance(std::chrono::seconds(3));
  EXPECT_EQ(keyboard->sent.size(), before + 3);
  keyboard->accept = true;
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(keyboard->sent.back(), Bytes(8, 0));
  EXPECT_TRUE(log.Messages("Input").empty());
}

// A device whose reports can be made to throw or never finish.
class FakeDevice final : public platform::input::VirtualHidDevice {
 public:
  struct Control {
    std::mutex mutex;
    std::condition_variable cv;
    bool hang_activation = false;
    bool hang_reports = false;
    bool refuse = false;
    bool released = false;
    int reports = 0;
  };
  explicit FakeDevice(std::shared_ptr<Control> c) : c_(std::move(c)) {}
  void Activate(std::shared_ptr<platform::input::VirtualHidDelegate> d) override {
    std::unique_lock lock(c_->mutex);
    c_->cv.wait(lock, [&] { return !c_->hang_activation || c_->released; });
    delegate_ = std::move(d);
  }
  void DispatchInputReport(const Bytes&) override {
    std::unique_lock lock(c_->mutex);
    ++c_->reports;
    if (c_->refuse) throw platform::input::VirtualHidError("no");
    c_->cv.wait(lock, [&] { return !c_->hang_reports || c_->released; });
  }
  std::shared_ptr<platform::input::VirtualHidDelegate> delegate() const override {
    return delegate_;
  }

 private:
  std::shared_ptr<Control> c_;
  std::shared_ptr<platform::input::VirtualHidDelegate> delegate_;
};

class FakeSystem final : public platform::input::VirtualHidSystem {
 public:
  std::shared_ptr<platform::input::VirtualHidDevice> CreateDevice(
      const platform::input::VirtualHidProperties& p) override {
    made.push_back(p);
    auto& control = p.product_id == 0x5678 ? keyboard : pointer;
    if (!control) return nullptr;
    return std::make_shared<FakeDevice>(control);
  }
  ~FakeSystem() override {
    for (auto& c : {keyboard, pointer}) {
      if (!c) continue;
      std::lock_guard g(c->mutex);
      c->released = true;
      c->cv.notify_all();
    }
  }
  std::shared_ptr<FakeDevice::Control> keyboard = std::make_shared<FakeDevice::Control>();
  std::shared_ptr<FakeDevice::Control> pointer = std::make_shared<FakeDevice::Control>();
  std::vector<platform::input::VirtualHidProperties> made;
};

TEST(VirtualHidDevicesTest, CreatesOnlyOnMeasuredSystemsAndOnlyWhatActivates) {
  testing::TestLog log;
  FakeSystem system;
  auto none = VirtualHidDevices::create(system, 25, log.log(), [] {});
  EXPECT_FALSE(none.keyboard || none.pointer);
  EXPECT_TRUE(system.made.empty());
  system.keyboard->hang_activation = true;
  auto made = VirtualHidDevices::create(system, 26, log.log(), [] {});
  EXPECT_FALSE(made.keyboard);
  EXPECT_TRUE(made.pointer);
  ASSERT_EQ(system.made.size(), 2u);
  EXPECT_EQ(system.made[0].product, "Tovan Remote Desktop Keyboard");
  EXPECT_EQ(system.made[0].report_descriptor.size(), 63u);
  EXPECT_EQ(system.made[1].serial_number, "TOVAN-REMOTE-DESKTOP-POINTER");
  EXPECT_EQ(log.Messages("Input"),
            (std::vector<std::string>{
                "No virtual HID devices on macOS 25, where their input at the login window isn't "
                "measured: the "
                "LoginWindow agent sends a viewer's input nowhere.",
                "The virtual HID keyboard didn't activate within seconds(1): it isn't used."}));
  EXPECT_EQ(NoReportsDelegate().GetReport(8), Bytes(8, 0));
}

TEST(CoreHidDeviceTest, ARefusedReportKeepsTheDeviceAHungOneDropsIt) {
  testing::TestLog log;
  FakeSystem system;
  int hung = 0;
  auto device = CoreHidDevice::make(system, VirtualHidKind::pointer, log.log(), [&] { ++hung; });
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->send(Bytes(6, 0)));
  system.pointer->refuse = true;
  EXPECT_FALSE(device->send(Bytes(6, 0)));
  system.pointer->refuse = false;
  EXPECT_TRUE(device->send(Bytes(6, 0)));
  system.pointer->hang_reports = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(device->send(Bytes(6, 0)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
  EXPECT_EQ(hung, 1);
  EXPECT_FALSE(device->send(Bytes(6, 0)));
  EXPECT_EQ(hung, 1);
  EXPECT_EQ(system.pointer->reports, 4);
  EXPECT_EQ(log.Messages("Input"),
            (std::vector<std::string>{
                "A report to the virtual HID pointer didn't finish within seconds(1): the agent "
                "exits, so the system removes its devices."}));
}

}  // namespace
}  // namespace trd::agent::app
