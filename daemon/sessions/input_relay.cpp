#include "daemon/sessions/input_relay.h"

#include <string>

#include "daemon/host/interop/failure.h"
#include "ipc/shared_limits.h"

namespace trd::daemon::sessions {

namespace {

using host::interop::ArgumentException;
using host::interop::ArgumentOutOfRangeException;
using host::interop::InvalidOperationException;
using Case = pb::ServiceToHelper::MessageCase;

// The message's case as the schema names it ("pointer_move"), "none" for an empty one.
std::string CaseName(const pb::ServiceToHelper& message) {
  const auto* field = pb::ServiceToHelper::descriptor()->FindFieldByNumber(
      static_cast<int>(message.message_case()));
  return field != nullptr ? field->name() : "none";
}

bool IsRelease(const pb::ServiceToHelper& input) {
  switch (input.message_case()) {
    case Case::kPointerButton:
      return !input.pointer_button().pressed();
    case Case::kKeyInput:
      return !input.key_input().pressed();
    default:
      return false;
  }
}

}  // namespace

std::string_view LogName(InputView view) {
  switch (view) {
    case InputView::Unknown:
      return "Unknown";
    case InputView::UserDesktop:
      return "UserDesktop";
    case InputView::LoginWindow:
      return "LoginWindow";
    case InputView::LockScreen:
      return "LockScreen";
  }
  return "";
}

InputView InputRouting::ViewOf(const pb::DesktopChanged& desktop) {
  if (desktop.desktop() != pb::INPUT_DESKTOP_WINLOGON) return InputView::UserDesktop;
  return desktop.has_screen_locked() && !desktop.screen_locked() ? InputView::LoginWindow
                                                                 : InputView::LockScreen;
}

InputRoute InputRouting::For(const remote::ConsoleUser& user, InputView view, Case input) {
  switch (input) {
    case Case::kPointerMove:
    case Case::kPointerButton:
    case Case::kPointerWheel:
    case Case::kKeyInput:
    case Case::kTextInput:
      break;
    default:
      throw ArgumentOutOfRangeException("input");
  }
  if (user.Kind == remote::ConsoleUserKind::SignedIn && view == InputView::UserDesktop) {
    return InputRoute::AllKinds;
  }
  if (user.Kind == remote::ConsoleUserKind::LoginWindow && !user.Nameless &&
      view == InputView::LoginWindow) {
    return InputRoute::PointerAndKeys;
  }
  return InputRoute::None;
}

ConsoleInputGate::ConsoleInputGate(ReadConsoleFunction read_console)
    : read_console_(std::move(read_console)) {
  if (!read_console_) throw ArgumentException("readConsole");
}

ConsoleInputGate::ReadConsoleFunction ConsoleInputGate::ReaderOf(
    std::shared_ptr<const platform::console::ConsoleStore> store) {
  if (store == nullptr) throw ArgumentException("store");
  return [store] {
    const platform::console::ConsoleReading reading = store->ReadConsoleUser();
    if (reading.status == platform::console::ConsoleReadStatus::kFailed) {
      throw InvalidOperationException("The console user couldn't be read: " + reading.failure);
    }
    return remote::ConsoleUserStore::FromReading(reading);
  };
}

bool ConsoleInputGate::Allows(const pb::ServiceToHelper& input) {
  std::lock_guard lock(mutex_);
  if (view_ == InputView::Unknown) return false;
  if (IsRelease(input)) return true;
  const InputRoute route = InputRouting::For(user_, view_, input.message_case());
  switch (route) {
    case InputRoute::AllKinds:
      return true;
    case InputRoute::PointerAndKeys:
      return input.message_case() != Case::kPointerWheel &&
             input.message_case() != Case::kTextInput;
    case InputRoute::None:
      return false;
  }
  return false;
}

void ConsoleInputGate::ViewChanged(InputView view) {
  std::lock_guard lock(mutex_);
  view_ = view;
}

void ConsoleInputGate::ReadConsole() {
  std::lock_guard lock(mutex_);
  user_ = read_console_();
}

void ConsoleInputGate::ConsoleUnreadable() {
  std::lock_guard lock(mutex_);
  user_ = remote::ConsoleUser{};
}

InputRelay::InputRelay(std::shared_ptr<supervision::HelperLink> link,
                       std::shared_ptr<IInputGate> gate)
    : link_(std::move(link)), gate_(std::move(gate)) {
  if (link_ == nullptr) throw ArgumentException("link");
}

void InputRelay::Attach(std::shared_ptr<remote::AccountHandoff> handoff) {
  if (handoff == nullptr) throw ArgumentException("handoff");
  std::lock_guard lock(mutex_);
  if (handoff_ != nullptr) throw InvalidOperationException("A session is already attached.");
  handoff_ = std::move(handoff);
}

void InputRelay::Detach() {
  std::lock_guard lock(mutex_);
  handoff_.reset();
}

InputOutcome InputRelay::FromViewer(pb::ServiceToHelper input) {
  if (!ipc::InputLimits::IsValid(input)) {
    throw ArgumentException("Not valid input: " + CaseName(input) + ".", "input");
  }
  std::lock_guard lock(mutex_);
  if (handoff_ == nullptr) return InputOutcome::NotAllowed;
  if (desktop_sequence_ == 0 || !view_) return InputOutcome::Held;
  if (handoff_->Check(*view_) == remote::AccountHandoffVerdict::NotSettled) {
    return InputOutcome::Held;
  }
  if (gate_ != nullptr && !gate_->Allows(input)) return InputOutcome::NotDelivered;
  input.set_desktop_sequence(desktop_sequence_);
  return link_->TrySend(input) ? InputOutcome::Sent : InputOutcome::NotDelivered;
}

bool InputRelay::Admits() {
  std::lock_guard lock(mutex_);
  if (handoff_ == nullptr || desktop_sequence_ == 0 || !view_) return false;
  return handoff_->Check(*view_) != remote::AccountHandoffVerdict::NotSettled;
}

boost::asio::awaitable<void> InputRelay::OnHelperMessageAsync(
    const pb::HelperToService& message, const supervision::ConsoleView& view) {
  OnHelperMessage(message, view);
  co_return;
}

void InputRelay::OnHelperMessage(const pb::HelperToService& message,
                                 const supervision::ConsoleView& view) {
  std::lock_guard lock(mutex_);
  if (message.has_desktop_changed()) {
    desktop_sequence_ = message.desktop_changed().sequence();
    if (gate_ != nullptr) gate_->ViewChanged(InputRouting::ViewOf(message.desktop_changed()));
  }
  view_ = view;
}

void InputRelay::OnHelperChanged() {
  std::lock_guard lock(mutex_);
  view_.reset();
  desktop_sequence_ = 0;
  if (gate_ != nullptr) gate_->ViewChanged(InputView::Unknown);
}

}  // namespace trd::daemon::sessions
