#include "platform/input/virtual_hid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/input/testing/x_event_recorder.h"
#include "platform/screen/testing/xvfb.h"

namespace trd::platform::input {
namespace {

using testing::RecordedEvent;
using Type = RecordedEvent::Type;

class NullDelegate : public VirtualHidDelegate {
 public:
  bool SetReport(const std::vector<uint8_t>&) override { return true; }
  std::vector<uint8_t> GetReport(size_t n) override { return std::vector<uint8_t>(n, 0); }
};

VirtualHidProperties Props(std::vector<uint8_t> descriptor) {
  VirtualHidProperties p;
  p.report_descriptor = std::move(descriptor);
  return p;
}
const std::vector<uint8_t> kKeyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01};
const std::vector<uint8_t> kPointer = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01};

class VirtualHidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = screen::testing::XvfbServer::Start(640, 480);
    ASSERT_TRUE(xvfb_);
    recorder_ = std::make_unique<testing::XEventRecorder>(xvfb_->display());
    ASSERT_TRUE(recorder_->ok());
    system_ = std::make_unique<XTestVirtualHidSystem>(
        std::make_shared<XInputConnection>(xvfb_->display()), [this] { return switches_; });
  }
  void TearDown() override {
    system_.reset();
    recorder_.reset();
    xvfb_.reset();
  }
  std::shared_ptr<VirtualHidDevice> Active(const std::vector<uint8_t>& descriptor) {
    auto device = system_->CreateDevice(Props(descriptor));
    if (device) device->Activate(std::make_shared<NullDelegate>());
    return device;
  }

  VirtualHidSwitches switches_;
  std::unique_ptr<screen::testing::XvfbServer> xvfb_;
  std::unique_ptr<testing::XEventRecorder> recorder_;
  std::unique_ptr<XTestVirtualHidSystem> system_;
};

TEST_F(VirtualHidTest, KeyboardReportsBecomeKeyEvents) {
  auto keyboard = Active(kKeyboard);
  ASSERT_TRUE(keyboard);
  keyboard->DispatchInputReport({0x02, 0, 0x04, 0, 0, 0, 0, 0});     // Left Shift + A
  keyboard->DispatchInputReport({0x02, 0, 0x04, 0x05, 0, 0, 0, 0});  // + B
  keyboard->DispatchInputReport({0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_THROW(keyboard->DispatchInputReport({0, 0, 0}), VirtualHidError);
  const auto got = recorder_->WaitFor(6, {Type::kKeyPress, Type::kKeyRelease});
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].keycode, 50);
  EXPECT_EQ(got[1].text, "A");
  EXPECT_EQ(got[2].text, "B");
  EXPECT_EQ(got[3].type, Type::kKeyRelease);  // the keys, then Shift
  EXPECT_EQ(got[5].keycode, 50);
  EXPECT_EQ(got[5].type, Type::kKeyRelease);
  for (const auto& e : got) EXPECT_TRUE(e.from_xtest);
}

TEST_F(VirtualHidTest, PointerReportsMoveAndClickOnTheMainDisplay) {
  auto pointer = Active(kPointer);
  ASSERT_TRUE(pointer);
  pointer->DispatchInputReport({0, 0xFF, 0x7F, 0, 0, 0});  // right edge, top
  pointer->DispatchInputReport({0x01, 0xFF, 0x7F, 0, 0, 0});
  pointer->DispatchInputReport({0x00, 0xFF, 0x7F, 0, 0, 0});
  pointer->DispatchInputReport({0x04, 0xFF, 0x3F, 0xFF, 0x3F, 0});
  const auto buttons = recorder_->WaitFor(3, {Type::kButtonPress, Type::kButtonRelease});
  ASSERT_EQ(buttons.size(), 3u);
  EXPECT_EQ(buttons[0].button, 1);
  EXPECT_EQ(buttons[0].x, 639);
  EXPECT_EQ(buttons[0].y, 0);
  EXPECT_EQ(buttons[1].type, Type::kButtonRelease);
  EXPECT_EQ(buttons[2].button, 2);
  EXPECT_NEAR(buttons[2].x, 319.5, 1);
  EXPECT_NEAR(buttons[2].y, 239.5, 1);
}

TEST_F(VirtualHidTest, SwitchesRefuseAndHang) {
  switches_.refuse_creation = {"keyboard"};
  EXPECT_EQ(system_->CreateDevice(Props(kKeyboard)), nullptr);
  EXPECT_EQ(system_->CreateDevice(Props({0x05, 0x0C, 0x09, 0x01})), nullptr);
  switches_.refuse_creation.clear();
  switches_.refuse_reports = {"pointer"};
  auto pointer = Active(kPointer);
  EXPECT_THROW(pointer->DispatchInputReport({0, 0, 0, 0, 0, 0}), VirtualHidError);
  switches_.hang_on_report = {"keyboard"};
  auto keyboard = Active(kKeyboard);
  auto hung = std::async(std::launch::async, [keyboard] {
    try {
      keyboard->DispatchInputReport({0, 0, 0x04, 0, 0, 0, 0, 0});
      return true;
    } catch (const VirtualHidError&) {
      return false;
    }
  });
  EXPECT_EQ(hung.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  system_.reset();  // ends the hang
  EXPECT_FALSE(hung.get());
}

TEST(VirtualHidSwitchesFile, ReadsRootOwnedSwitches) {
  const auto path =
      std::filesystem::temp_directory_path() / ("hid-switches-" + std::to_string(getpid()));
  std::ofstream(path) << "hang-on-report keyboard\nrefuse-creation pointer\nnonsense\n";
  const auto switches = VirtualHidSwitches::FromFile(path);
  if (geteuid() == 0) {
    EXPECT_EQ(switches.hang_on_report, std::set<std::string>{"keyboard"});
    EXPECT_EQ(switches.refuse_creation, std::set<std::string>{"pointer"});
  }
  std::filesystem::permissions(path, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  EXPECT_TRUE(VirtualHidSwitches::FromFile(path).hang_on_report.empty());
  std::filesystem::remove(path);
  EXPECT_TRUE(VirtualHidSwitches::FromFile(path).hang_on_report.empty());
}

}  // namespace
}  // namespace trd::platform::input
