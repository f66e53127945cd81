#include "agent/app/virtual_hid_input.h"

#include <fmt/format.h>

#include <condition_variable>
#include <thread>

#include "agent/shared/key_tables.h"
#include "base/time_text.h"

namespace trd::agent::app {

using shared::InputEvent;
using std::chrono::nanoseconds;

std::string IntervalSeconds(std::chrono::nanoseconds span) { return base::IntervalText(span); }

std::string Name(VirtualHidKind kind) {
  return kind == VirtualHidKind::keyboard ? "keyboard" : "pointer";
}

platform::input::VirtualHidProperties properties(VirtualHidKind kind) {
  platform::input::VirtualHidProperties p;
  const bool keyboard = kind == VirtualHidKind::keyboard;
  if (keyboard) {
    p.report_descriptor.assign(shared::HidDescriptors::keyboard.begin(),
                               shared::HidDescriptors::keyboard.end());
  } else {
    p.report_descriptor.assign(shared::HidDescriptors::absolutePointer.begin(),
                               shared::HidDescriptors::absolutePointer.end());
  }
  p.vendor_id = 0x1234;
  p.product_id = keyboard ? 0x5678 : 0x5679;
  p.product = keyboard ? "Tovan Remote Desktop Keyboard" : "Tovan Remote Desktop Pointer";
  p.manufacturer = "Quenlark";
  p.version_number = 1;
  p.serial_number = keyboard ? "TOVAN-REMOTE-DESKTOP-KEYBOARD" : "TOVAN-REMOTE-DESKTOP-POINTER";
  return p;
}

bool NoReportsDelegate::SetReport(const std::vector<uint8_t>&) { return true; }

std::vector<uint8_t> NoReportsDelegate::GetReport(size_t maxSize) {
  return std::vector<uint8_t>(maxSize, 0);
}

namespace {

// Shared between a waiting caller and the thread that does the work.
struct SendOutcome {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::atomic<bool> sent{false};

  void finish(bool ok) {
    sent = ok;
    std::lock_guard guard(mutex);
    done = true;
    done_changed.notify_all();
  }
  // True when finished within `limit`.
  bool wait(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex);
    return done_changed.wait_for(lock, limit, [this] { return done; });
  }
};

}  // namespace

CoreHidDevice::CoreHidDevice(std::shared_ptr<platform::input::VirtualHidDevice> device,
                             std::string name, shared::HelperLog& log, std::function<void()> onHung)
    : device_(std::move(device)), name_(std::move(name)), log_(log), onHung_(std::move(onHung)) {}

std::shared_ptr<CoreHidDevice> CoreHidDevice::make(platform::input::VirtualHidSystem& system,
                                                   VirtualHidKind kind, shared::HelperLog& log,
                                                   std::function<void()> onHung) {
  const std::string name = Name(kind);
  std::shared_ptr<platform::input::VirtualHidDevice> device = system.CreateDevice(properties(kind));
  if (!device) {
    log.warning(
        "Input",
        fmt::format("The system refused the virtual HID {}: it needs the hid.virtual.device "
                    "entitlement with the helper's profile, and the Accessibility grant.",
                    name));
    return nullptr;
  }
  auto outcome = std::make_shared<SendOutcome>();
  std::thread([device, outcome] {
    device->Activate(std::make_shared<NoReportsDelegate>());
    outcome->finish(true);
  }).detach();
  if (!outcome->wait(timeout)) {
    log.warning("Input", fmt::format("The virtual HID {} didn't activate within {}: it isn't used.",
                                     name, IntervalSeconds(timeout)));
    return nullptr;
  }
  return std::make_shared<CoreHidDevice>(std::move(device), name, log, std::move(onHung));
}

bool CoreHidDevice::send(const std::vector<uint8_t>& report) {
  std::shared_ptr<platform::input::VirtualHidDevice> device;
  {
    std::lock_guard guard(lock_);
    device = device_;
  }
  if (!device) return false;
  auto outcome = std::make_shared<SendOutcome>();
  std::thread([device, outcome, report] {
    bool ok = true;
    try {
      device->DispatchInputReport(report);
    } catch (const std::exception&) {
      ok = false;
    }
    outcome->finish(ok);
  }).detach();
  if (outcome->wait(timeout)) return outcome->sent.load();
  {
    std::lock_guard guard(lock_);
    device_.reset();
  }
  log_.error(
      "Input",
      fmt::format("A report to the virtual HID {} didn't finish within {}: the agent exits, so "
                  "the system removes its devices.",
                  name_, IntervalSeconds(timeout)));
  if (onHung_) onHung_();
  return false;
}

bool VirtualHidDevices::creates(int major) { return measuredMajors.count(major) > 0; }

VirtualHidDevices::Made VirtualHidDevices::create(platform::input::VirtualHidSystem& system,
                                                  int major, shared::HelperLog& log,
                                                  std::function<void()> onHung) {
  if (!creates(major)) {
    log.warning(
        "Input",
        fmt::format("No virtual HID devices on macOS {}, where their input at the login window "
                    "isn't measured: the LoginWindow agent sends a viewer's input nowhere.",
                    major));
    return {};
  }
  Made made;
  made.keyboard = CoreHidDevice::make(system, VirtualHidKind::keyboard, log, onHung);
  made.pointer = CoreHidDevice::make(system, VirtualHidKind::pointer, log, onHung);
  if (made.keyboard && made.pointer) {
    log.information("Input",
                    "The virtual HID keyboard and pointer are ready: the LoginWindow agent sends a "
                    "viewer's input "
                    "through them.");
  }
  return made;
}

// ---- HidInjector ----

HidInjector::HidInjector(std::function<bool()> isOnConsole, shared::HelperLog& log)
    : isOnConsole_(std::move(isOnConsole)), log_(log) {}

bool HidInjector::hasDevices() {
  std::lock_guard guard(lock_);
  return keyboard_ && pointer_;
}

void HidInjector::attach(std::shared_ptr<HidReportSending> keyboard,
                         std::shared_ptr<HidReportSending> pointer) {
  std::lock_guard guard(lock_);
  keyboard_ = std::move(keyboard);
  pointer_ = std::move(pointer);
}

void HidInjector::pendingReleases() {
  if (keyboardUnsure_ && keyboard_) {
    if (keyboard_->send(std::vector<uint8_t>(shared::HidKeyboardReport::length, 0))) {
      keys_ = {};
      keyboardUnsure_ = false;
    }
  }
  if (pointerUnsure_ && pointer_) {
    shared::HidPointerReport released = buttons_;
    released.releaseAll();
    const auto bytes = released.bytes();
    if (pointer_->send({bytes.begin(), bytes.end()})) {
      buttons_ = released;
      pointerUnsure_ = false;
    }
  }
}

void HidInjector::releaseHeld() {
  if (!keys_.isEmpty()) keyboardUnsure_ = true;
  if (!buttons_.isEmpty()) pointerUnsure_ = true;
  pendingReleases();
}

bool HidInjector::take(const InputEvent& event) {
  std::lock_guard guard(lock_);
  pendingReleases();
  if (!onConsole_) return false;
  if (!isOnConsole_()) {
    releaseHeld();
    return false;
  }
  return send(event.withoutCapsLock());
}

bool HidInjector::send(const InputEvent& event) {
  if (const auto* key = event.as<InputEvent::Key>()) {
    if (!keyboard_ || keyboardUnsure_) return false;
    const auto usage = shared::HidKeyTable::usage(key->key);
    if (!usage) return false;
    if (key->pressed && keys_.isHeld(*usage)) return true;
    const bool changed = key->pressed ? keys_.press(*usage) : keys_.release(*usage);
    if (!changed) return false;
    return sendKeys();
  }
  if (const auto* move = event.as<InputEvent::PointerMove>()) {
    if (!pointer_ || pointerUnsure_) return false;
    buttons_.move(move->x, move->y);
    return sendPointer();
  }
  if (const auto* button = event.as<InputEvent::PointerButton>()) {
    if (!pointer_ || pointerUnsure_) return false;
    if (button->button == shared::MouseButton::back ||
        button->button == shared::MouseButton::forward)
      return false;
    if (!buttons_.set(button->button, button->pressed)) return false;
    return sendPointer();
  }
  return false;  // wheel and text aren't injected at the login window
}

bool HidInjector::sendKeys() {
  const auto bytes = keys_.bytes();
  if (keyboard_->send({bytes.begin(), bytes.end()})) {
    keyboardUnsure_ = false;
    return true;
  }
  if (!keyboardUnsure_) {
    log_.warning(
        "Input",
        "The virtual HID keyboard refused a report: its keys are released before its next input.");
  }
  keyboardUnsure_ = true;
  return false;
}

bool HidInjector::sendPointer() {
  const auto bytes = buttons_.bytes();
  if (pointer_->send({bytes.begin(), bytes.end()})) {
    pointerUnsure_ = false;
    return true;
  }
  if (!pointerUnsure_) {
    log_.warning("Input",
                 "The virtual HID pointer refused a report: its buttons are released before its "
                 "next input.");
  }
  pointerUnsure_ = true;
  return false;
}

void HidInjector::consoleChanged(bool onConsole) {
  std::lock_guard guard(lock_);
  if (stopped_ || onConsole == onConsole_) {
    pendingReleases();
    return;
  }
  onConsole_ = onConsole;
  releaseHeld();
}

void HidInjector::stop() {
  std::lock_guard guard(lock_);
  onConsole_ = false;
  stopped_ = true;
  releaseHeld();
}

void HidInjector::inject(InputEvent event) { take(event); }

void HidInjector::releaseAll() {
  std::lock_guard guard(lock_);
  releaseHeld();
}

void HidInjector::retryRelease() {
  std::lock_guard guard(lock_);
  pendingReleases();
}

bool HidInjector::whileTakingInput(const std::function<bool()>& body) {
  std::lock_guard guard(lock_);
  if (onConsole_ && isOnConsole_()) return body();
  return false;
}

// ---- DropCounter, HidSessionInput, HidReleaseRetry ----

DropCounter::DropCounter(std::shared_ptr<HidInjector> hid) : hid_(std::move(hid)) {}

void DropCounter::inject(InputEvent event) {
  if (!hid_->take(event)) dropped_.fetch_add(1);
}

void DropCounter::releaseAll() { hid_->releaseAll(); }

HidSessionInput::HidSessionInput(std::shared_ptr<HidInjector> hid,
                                 std::shared_ptr<platform::input::PostedEvents> events,
                                 shared::HelperLog& log) {
  auto counter = std::make_unique<DropCounter>(hid);
  counter_ = counter.get();
  auto gated = std::make_unique<GatedCapsLock>(
      std::make_unique<SystemCapsLock>(std::move(events)),
      [hid](const std::function<bool()>& body) { return hid->whileTakingInput(body); });
  auto follower = std::make_unique<CapsLockFollowing>(std::move(counter), std::move(gated), log);
  worker_ = InputWorker::Make(std::move(follower), log);
}

HidSessionInput::HidSessionInput(std::shared_ptr<HidInjector> hid,
                                 std::unique_ptr<CapsLockSetting> capsLock, shared::HelperLog& log,
                                 InputWorker::Schedule schedule) {
  auto counter = std::make_unique<DropCounter>(hid);
  counter_ = counter.get();
  auto gated = std::make_unique<GatedCapsLock>(
      std::move(capsLock),
      [hid](const std::function<bool()>& body) { return hid->whileTakingInput(body); });
  auto follower = std::make_unique<CapsLockFollowing>(std::move(counter), std::move(gated), log);
  worker_ = InputWorker::Make(std::move(follower), log, std::move(schedule));
}

HidReleaseRetry::HidReleaseRetry(std::shared_ptr<HidInjector> hid,
                                 std::shared_ptr<shared::DeadlineScheduler> scheduler)
    : hid_(std::move(hid)), scheduler_(std::move(scheduler)) {}

void HidReleaseRetry::start() { scheduleRun(); }

void HidReleaseRetry::scheduleRun() {
  std::weak_ptr<HidReleaseRetry> weak = weak_from_this();
  scheduler_->schedule(shared::adding(scheduler_->now(), interval), [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->hid_->retryRelease();
    self->scheduleRun();
  });
}

}  // namespace trd::agent::app
