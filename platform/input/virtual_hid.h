// The virtual HID facility of the platform: devices that the agent creates
// from a report descriptor and feeds with input reports. Linux's uhid and
// uinput would be the match, but their device nodes don't exist on these
// machines, so the stand-in device (XTestVirtualHidSystem) decodes the reports
// of the two descriptors the agent uses, a boot keyboard and an absolute
// pointer, and injects what they say through XTEST. Switches let tests make a
// device refuse creation, activation or reports, or hang on a report.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/input/x_connection.h"

namespace trd::platform::input {

struct VirtualHidProperties {
  std::vector<uint8_t> report_descriptor;
  uint32_t vendor_id = 0;
  uint32_t product_id = 0;
  std::string product;
  std::string manufacturer;
  std::string serial_number;
  uint32_t version_number = 0;
};

// A report the device refused.
class VirtualHidError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the host asks of a device: output and feature reports set, and reports
// read.
class VirtualHidDelegate {
 public:
  virtual ~VirtualHidDelegate() = default;
  virtual bool SetReport(const std::vector<uint8_t>& data) = 0;
  virtual std::vector<uint8_t> GetReport(size_t max_size) = 0;
};

class VirtualHidDevice {
 public:
  virtual ~VirtualHidDevice() = default;
  // Blocks until the device is active. Under a test switch it never returns
  // while the device exists.
  virtual void Activate(std::shared_ptr<VirtualHidDelegate> delegate) = 0;
  // Delivers one input report; throws VirtualHidError when the device refuses
  // it. Under a test switch it blocks while the device exists.
  virtual void DispatchInputReport(const std::vector<uint8_t>& report) = 0;
  // The delegate given at activation, for a host request.
  virtual std::shared_ptr<VirtualHidDelegate> delegate() const = 0;
};

class VirtualHidSystem {
 public:
  virtual ~VirtualHidSystem() = default;
  // Null when the system refuses the device.
  virtual std::shared_ptr<VirtualHidDevice> CreateDevice(
      const VirtualHidProperties& properties) = 0;
};

// Test switches, each a set of device kinds ("keyboard", "pointer").
struct VirtualHidSwitches {
  std::set<std::string> refuse_creation;
  std::set<std::string> never_activate;
  std::set<std::string> refuse_reports;
  std::set<std::string> hang_on_report;

  // Lines "<switch> <kind>" with the switches refuse-creation,
  // never-activate, refuse-reports and hang-on-report; other lines are
  // ignored. A missing file, or one not owned by root or writable by others,
  // sets no switch.
  static VirtualHidSwitches FromFile(const std::string& path);
  // The switch file's place on this machine, beside the console record.
  static constexpr const char* kDefaultPath = "/run/com.qk.vrx.remote-desktop/virtual-hid-switches";
};

// The kind of a descriptor: "keyboard" for a boot keyboard (generic desktop,
// keyboard), "pointer" for a mouse (generic desktop, mouse), none otherwise.
std::optional<std::string> VirtualHidKindOf(const std::vector<uint8_t>& descriptor);

class VirtualHidHang;

class XTestVirtualHidSystem final : public VirtualHidSystem {
 public:
  // `switches` is read at every creation, activation and report.
  XTestVirtualHidSystem(std::shared_ptr<XInputConnection> x,
                        std::function<VirtualHidSwitches()> switches);
  // Ends the hangs of its devices (for tests; a hung agent exits instead).
  ~XTestVirtualHidSystem() override;
  std::shared_ptr<VirtualHidDevice> CreateDevice(const VirtualHidProperties& properties) override;

 private:
  std::shared_ptr<XInputConnection> x_;
  std::function<VirtualHidSwitches()> switches_;
  std::shared_ptr<VirtualHidHang> hang_;
};

}  // namespace trd::platform::input
