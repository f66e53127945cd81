// Input at the login window: a virtual HID keyboard and pointer of the
// agent's own, the injector that turns viewer input into their reports while
// the login window has the console, the per-session input chain over it, and
// the retry of releases that a device refused.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/app/event_injection.h"
#include "agent/app/input_worker.h"
#include "agent/shared/agent_interfaces.h"
#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/helper_log.h"
#include "agent/shared/hid_reports.h"
#include "platform/input/posted_events.h"
#include "platform/input/virtual_hid.h"

namespace trd::agent::app {

// The interval form of a whole number of seconds in log lines: "seconds(3)".
std::string IntervalSeconds(std::chrono::nanoseconds span);

class HidReportSending {
 public:
  virtual ~HidReportSending() = default;
  virtual bool send(const std::vector<uint8_t>& report) = 0;
};

enum class VirtualHidKind { keyboard, pointer };
std::string Name(VirtualHidKind kind);
platform::input::VirtualHidProperties properties(VirtualHidKind kind);

// Accepts every set-report request and answers every get-report request with
// zero bytes.
class NoReportsDelegate final : public platform::input::VirtualHidDelegate {
 public:
  bool SetReport(const std::vector<uint8_t>& data) override;
  std::vector<uint8_t> GetReport(size_t maxSize) override;
};

class CoreHidDevice final : public HidReportSending {
 public:
  static constexpr std::chrono::nanoseconds timeout = std::chrono::seconds(1);

  // An activated device, or null (refused, or not active within `timeout`).
  static std::shared_ptr<CoreHidDevice> make(platform::input::VirtualHidSystem& system,
                                             VirtualHidKind kind, shared::HelperLog& log,
                                             std::function<void()> onHung);
  // True when the device took the report within `timeout`; after a report
  // that didn't finish, false at once for good.
  bool send(const std::vector<uint8_t>& report) override;

  CoreHidDevice(std::shared_ptr<platform::input::VirtualHidDevice> device, std::string name,
                shared::HelperLog& log, std::function<void()> onHung);

 private:
  std::mutex lock_;
  std::shared_ptr<platform::input::VirtualHidDevice> device_;
  std::string name_;
  shared::HelperLog& log_;
  std::function<void()> onHung_;
};

struct VirtualHidDevices {
  VirtualHidDevices() = delete;
  static inline const std::set<int> measuredMajors = {26, 27};
  static bool creates(int major);
  struct Made {
    std::shared_ptr<HidReportSending> keyboard;
    std::shared_ptr<HidReportSending> pointer;
  };
  // Blocks up to `CoreHidDevice::timeout` per device.
  static Made create(platform::input::VirtualHidSystem& system, int major, shared::HelperLog& log,
                     std::function<void()> onHung);
};

class HidInjector final : public shared::InputInjecting {
 public:
  HidInjector(std::function<bool()> isOnConsole, shared::HelperLog& log);

  bool hasDevices();
  void attach(std::shared_ptr<HidReportSending> keyboard,
              std::shared_ptr<HidReportSending> pointer);
  void consoleChanged(bool onConsole);
  void stop();
  void inject(shared::InputEvent event) override;
  bool take(const shared::InputEvent& event);
  void releaseAll() override;
  void retryRelease();
  bool whileTakingInput(const std::function<bool()>& body);

 private:
  void pendingReleases();  // with lock_ held
  void releaseHeld();      // with lock_ held
  bool send(const shared::InputEvent& event);
  bool sendKeys();
  bool sendPointer();

  std::function<bool()> isOnConsole_;
  shared::HelperLog& log_;
  std::mutex lock_;  // also held while the Caps Lock gate runs the setter
  std::shared_ptr<HidReportSending> keyboard_;
  std::shared_ptr<HidReportSending> pointer_;
  shared::HidKeyboardReport keys_;
  shared::HidPointerReport buttons_;
  bool onConsole_ = false;
  bool stopped_ = false;
  bool keyboardUnsure_ = false;
  bool pointerUnsure_ = false;
};

class DropCounter final : public shared::InputInjecting {
 public:
  explicit DropCounter(std::shared_ptr<HidInjector> hid);
  void inject(shared::InputEvent event) override;
  void releaseAll() override;
  int64_t dropped() const { return dropped_.load(); }

 private:
  std::atomic<int64_t> dropped_{0};
  std::shared_ptr<HidInjector> hid_;
};

// The input of one login-window session.
class LoginWindowInput : public shared::InputReceiving,
                         public shared::InputInjecting,
                         public shared::DesktopSwitchHandling {
 public:
  virtual int64_t droppedCount() const = 0;
};

class HidSessionInput final : public LoginWindowInput {
 public:
  // The chain with the keyboard's Caps Lock and a queue of its own.
  HidSessionInput(std::shared_ptr<HidInjector> hid,
                  std::shared_ptr<platform::input::PostedEvents> events, shared::HelperLog& log);
  HidSessionInput(std::shared_ptr<HidInjector> hid, std::unique_ptr<CapsLockSetting> capsLock,
                  shared::HelperLog& log, InputWorker::Schedule schedule);

  void receive(shared::InputEvent event, uint32_t desktopSequence) override {
    worker_->receive(std::move(event), desktopSequence);
  }
  void videoStopped() override { worker_->videoStopped(); }
  void desktopWillSwitch(uint32_t to) override { worker_->desktopWillSwitch(to); }
  void inject(shared::InputEvent event) override { worker_->inject(std::move(event)); }
  void releaseAll() override { worker_->releaseAll(); }
  int64_t droppedCount() const override { return counter_->dropped(); }

 private:
  DropCounter* counter_ = nullptr;  // owned through the worker's chain
  std::shared_ptr<InputWorker> worker_;
};

class HidReleaseRetry final : public std::enable_shared_from_this<HidReleaseRetry> {
 public:
  static constexpr std::chrono::nanoseconds interval = std::chrono::seconds(1);
  HidReleaseRetry(std::shared_ptr<HidInjector> hid,
                  std::shared_ptr<shared::DeadlineScheduler> scheduler);
  void start();

 private:
  void scheduleRun();
  std::shared_ptr<HidInjector> hid_;
  std::shared_ptr<shared::DeadlineScheduler> scheduler_;
};

}  // namespace trd::agent::app
