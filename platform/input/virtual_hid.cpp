#include "platform/input/virtual_hid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "platform/input/x_keycodes.h"

namespace trd::platform::input {
namespace {}  // namespace

// Blocks a hung call until the system that made the device is released: a hang
// that tests can still clean up after.
class VirtualHidHang {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return released_; });
  }
  void Release() {
    std::lock_guard guard(mutex_);
    released_ = true;
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
};

namespace {

class XTestDevice final : public VirtualHidDevice {
 public:
  XTestDevice(std::string kind, std::shared_ptr<XInputConnection> x,
              std::function<VirtualHidSwitches()> switches, std::shared_ptr<VirtualHidHang> hang)
      : kind_(std::move(kind)),
        x_(std::move(x)),
        switches_(std::move(switches)),
        hang_(std::move(hang)) {}

  void Activate(std::shared_ptr<VirtualHidDelegate> delegate) override {
    if (switches_().never_activate.count(kind_)) {
      hang_->Wait();
      return;
    }
    std::lock_guard guard(lock_);
    delegate_ = std::move(delegate);
  }

  std::shared_ptr<VirtualHidDelegate> delegate() const override {
    std::lock_guard guard(lock_);
    return delegate_;
  }

  void DispatchInputReport(const std::vector<uint8_t>& report) override {
    const VirtualHidSwitches switches = switches_();
    if (switches.hang_on_report.count(kind_)) {
      hang_->Wait();
      throw VirtualHidError("The device was removed.");
    }
    if (switches.refuse_reports.count(kind_))
      throw VirtualHidError("The device refused the report.");
    std::lock_guard guard(lock_);
    if (!delegate_) throw VirtualHidError("The device is not active.");
    if (kind_ == "keyboard") {
      Keyboard(report);
    } else {
      Pointer(report);
    }
  }

 private:
  void Keyboard(const std::vector<uint8_t>& report) {
    if (report.size() != 8) throw VirtualHidError("A keyboard report is 8 bytes.");
    auto keys_of = [](const std::vector<uint8_t>& r) {
      std::vector<uint8_t> keys;
      for (size_t i = 2; i < r.size(); ++i) {
        if (r[i] > 0x03) keys.push_back(r[i]);  // 0 to 3: no key or an error code
      }
      return keys;
    };
    const std::vector<uint8_t> before = keys_of(keyboard_);
    const std::vector<uint8_t> after = keys_of(report);
    const uint8_t mods_before = keyboard_.empty() ? 0 : keyboard_[0];
    const uint8_t mods_after = report[0];
    auto send = [this](uint8_t usage, bool down) {
      if (auto keycode = XKeycodeForHidUsage(usage)) {
        if (!x_->Key(*keycode, down)) throw VirtualHidError("The display server is gone.");
      }
    };
    // Releases first, then presses, each in report order.
    for (uint8_t usage : before) {
      if (std::find(after.begin(), after.end(), usage) == after.end()) send(usage, false);
    }
    for (int bit = 0; bit < 8; ++bit) {
      if ((mods_before & (1 << bit)) && !(mods_after & (1 << bit)))
        send(static_cast<uint8_t>(0xE0 + bit), false);
    }
    for (int bit = 0; bit < 8; ++bit) {
      if (!(mods_before & (1 << bit)) && (mods_after & (1 << bit)))
        send(static_cast<uint8_t>(0xE0 + bit), true);
    }
    for (uint8_t usage : after) {
      if (std::find(before.begin(), before.end(), usage) == before.end()) send(usage, true);
    }
    keyboard_ = report;
  }

  void Pointer(const std::vector<uint8_t>& report) {
    if (report.size() != 6) throw VirtualHidError("A pointer report is 6 bytes.");
    const uint8_t buttons = report[0] & 0x07;
    const int x = std::min(report[1] | (report[2] << 8), 0x7FFF);
    const int y = std::min(report[3] | (report[4] << 8), 0x7FFF);
    const auto wheel = static_cast<int8_t>(report[5]);
    auto fail = [] { throw VirtualHidError("The display server is gone."); };
    if (!moved_ || x != x_pos_ || y != y_pos_) {
      const auto display = x_->MainDisplay();
      if (!display) fail();
      const double px =
          display->x + static_cast<double>(x) * std::max(display->width - 1, 0.0) / 32767.0;
      const double py =
          display->y + static_cast<double>(y) * std::max(display->height - 1, 0.0) / 32767.0;
      if (!x_->MotionTo(static_cast<int32_t>(px + 0.5), static_cast<int32_t>(py + 0.5))) fail();
      moved_ = true;
      x_pos_ = x;
      y_pos_ = y;
    }
    static constexpr uint8_t kXButton[3] = {1, 3, 2};  // left, right, middle
    for (int bit = 0; bit < 3; ++bit) {
      const bool was = buttons_ & (1 << bit);
      const bool is = buttons & (1 << bit);
      if (was != is && !x_->Button(kXButton[bit], is)) fail();
    }
    buttons_ = buttons;
    for (int i = 0; i < std::abs(wheel); ++i) {
      const uint8_t b = wheel > 0 ? 4 : 5;
      if (!x_->Button(b, true) || !x_->Button(b, false)) fail();
    }
  }

  const std::string kind_;
  std::shared_ptr<XInputConnection> x_;
  std::function<VirtualHidSwitches()> switches_;
  std::shared_ptr<VirtualHidHang> hang_;
  mutable std::mutex lock_;
  std::shared_ptr<VirtualHidDelegate> delegate_;
  std::vector<uint8_t> keyboard_;
  uint8_t buttons_ = 0;
  bool moved_ = false;
  int x_pos_ = 0;
  int y_pos_ = 0;
};

}  // namespace

VirtualHidSwitches VirtualHidSwitches::FromFile(const std::string& path) {
  VirtualHidSwitches switches;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return switches;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && !(st.st_mode & S_IWOTH) &&
      st.st_size < 4096) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) text.assign(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  std::istringstream lines(text);
  std::string name;
  std::string kind;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    if (!(words >> name >> kind)) continue;
    if (name == "refuse-creation") switches.refuse_creation.insert(kind);
    if (name == "never-activate") switches.never_activate.insert(kind);
    if (name == "refuse-reports") switches.refuse_reports.insert(kind);
    if (name == "hang-on-report") switches.hang_on_report.insert(kind);
  }
  return switches;
}

std::optional<std::string> VirtualHidKindOf(const std::vector<uint8_t>& descriptor) {
  // Usage page Generic Desktop (05 01), then usage Keyboard (09 06) or Mouse (09 02).
  if (descriptor.size() < 4 || descriptor[0] != 0x05 || descriptor[1] != 0x01 ||
      descriptor[2] != 0x09) {
    return std::nullopt;
  }
  if (descriptor[3] == 0x06) return "keyboard";
  if (descriptor[3] == 0x02) return "pointer";
  return std::nullopt;
}

XTestVirtualHidSystem::XTestVirtualHidSystem(std::shared_ptr<XInputConnection> x,
                                             std::function<VirtualHidSwitches()> switches)
    : x_(std::move(x)), switches_(std::move(switches)), hang_(std::make_shared<VirtualHidHang>()) {}

XTestVirtualHidSystem::~XTestVirtualHidSystem() { hang_->Release(); }

std::shared_ptr<VirtualHidDevice> XTestVirtualHidSystem::CreateDevice(
    const VirtualHidProperties& properties) {
  const auto kind = VirtualHidKindOf(properties.report_descriptor);
  if (!kind || switches_().refuse_creation.count(*kind)) return nullptr;
  return std::make_shared<XTestDevice>(*kind, x_, switches_, hang_);
}

}  // namespace trd::platform::input
