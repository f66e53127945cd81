#include "agent/shared/hid_reports.h"

#include <algorithm>

#include "ipc/shared_limits.h"

namespace trd::agent::shared {

namespace {

constexpr std::uint8_t kFirstModifier = 0xE0;
constexpr std::uint8_t kLastModifier = 0xE7;

bool IsModifier(std::uint8_t usage) { return usage >= kFirstModifier && usage <= kLastModifier; }
std::uint8_t ModifierBit(std::uint8_t usage) {
  return static_cast<std::uint8_t>(1u << (usage - kFirstModifier));
}

std::uint16_t Scale(std::uint32_t v) {
  const std::uint64_t limited = std::min<std::uint64_t>(v, ipc::InputLimits::maxPointerPosition);
  const std::uint64_t max = ipc::InputLimits::maxPointerPosition;
  return static_cast<std::uint16_t>(
      (limited * HidPointerReport::maxPosition + HidPointerReport::maxPosition) / max);
}

}  // namespace

bool HidKeyboardReport::press(std::uint8_t usage) {
  if (IsModifier(usage)) {
    const std::uint8_t bit = ModifierBit(usage);
    if (modifiers_ & bit) return false;
    modifiers_ |= bit;
    return true;
  }
  if (usage > HidDescriptors::maxKeyUsage) return false;
  if (std::find(keys_.begin(), keys_.end(), usage) != keys_.end()) return false;
  if (keys_.size() >= maxKeys) return false;
  keys_.push_back(usage);
  return true;
}

bool HidKeyboardReport::release(std::uint8_t usage) {
  if (IsModifier(usage)) {
    const std::uint8_t bit = ModifierBit(usage);
    if (!(modifiers_ & bit)) return false;
    modifiers_ &= static_cast<std::uint8_t>(~bit);
    return true;
  }
  const auto it = std::find(keys_.begin(), keys_.end(), usage);
  if (it == keys_.end()) return false;
  keys_.erase(it);
  return true;
}

bool HidKeyboardReport::releaseAll() {
  if (isEmpty()) return false;
  modifiers_ = 0;
  keys_.clear();
  return true;
}

bool HidKeyboardReport::isHeld(std::uint8_t usage) const {
  if (IsModifier(usage)) return (modifiers_ & ModifierBit(usage)) != 0;
  return std::find(keys_.begin(), keys_.end(), usage) != keys_.end();
}

std::array<std::uint8_t, HidKeyboardReport::length> HidKeyboardReport::bytes() const {
  std::array<std::uint8_t, length> out{};
  out[0] = modifiers_;
  std::copy(keys_.begin(), keys_.end(), out.begin() + 2);
  return out;
}

void HidPointerReport::move(std::uint32_t x, std::uint32_t y) {
  x_ = Scale(x);
  y_ = Scale(y);
}

bool HidPointerReport::set(MouseButton button, bool pressed) {
  std::uint8_t bit = 0;
  switch (button) {
    case MouseButton::left:
      bit = 0x01;
      break;
    case MouseButton::right:
      bit = 0x02;
      break;
    case MouseButton::middle:
      bit = 0x04;
      break;
    case MouseButton::back:
    case MouseButton::forward:
      return false;
  }
  const std::uint8_t before = buttons_;
  buttons_ = pressed ? (buttons_ | bit) : (buttons_ & static_cast<std::uint8_t>(~bit));
  return buttons_ != before;
}

bool HidPointerReport::releaseAll() {
  if (buttons_ == 0) return false;
  buttons_ = 0;
  return true;
}

std::array<std::uint8_t, HidPointerReport::length> HidPointerReport::bytes() const {
  return {buttons_,
          static_cast<std::uint8_t>(x_ & 0xFF),
          static_cast<std::uint8_t>(x_ >> 8),
          static_cast<std::uint8_t>(y_ & 0xFF),
          static_cast<std::uint8_t>(y_ >> 8),
          0};
}

}  // namespace trd::agent::shared
