// A viewer's pointer, wheel, keyboard and text input on its way to the agent.
//
// `InputRelay` checks each message against the input limits, the session's account handoff and
// the `ConsoleInputGate`, stamps it with the last desktop sequence the agent reported, and
// queues it on the agent link, all under one lock, so messages reach the agent's queue in the
// order they were decided. The gate lets input reach only the console state it is meant for: a
// signed-in user's own desktop takes every kind, the login window only pointer moves, clicks and
// keys; a button or key release passes whenever the agent has reported a desktop, so nothing
// stays held down.
//
// The relay's lock is taken before the gate's; the gate never calls out while holding its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/remote/active_sessions.h"
#include "daemon/remote/console_users.h"
#include "daemon/supervision/helper_link.h"
#include "daemon/supervision/helper_sink.h"
#include "platform/console/console_store.h"

namespace trd::daemon::sessions {

namespace pb = ::tovanremotedesktop::ipc::v1;

// What came of one input message; the session counts them per kind.
enum class InputOutcome : int32_t { Sent = 0, NotAllowed = 1, Held = 2, NotDelivered = 3 };

// Which screen the agent's desktop shows, from its last desktop report.
enum class InputView : int32_t { Unknown = 0, UserDesktop = 1, LoginWindow = 2, LockScreen = 3 };
std::string_view LogName(InputView view);

class IInputGate {
 public:
  virtual ~IInputGate() = default;
  virtual bool Allows(const pb::ServiceToHelper& input) = 0;
  virtual void ViewChanged(InputView view) = 0;
};

enum class InputRoute : int32_t { None = 0, AllKinds = 1, PointerAndKeys = 2 };

struct InputRouting {
  // The view a desktop report stands for.
  static InputView ViewOf(const pb::DesktopChanged& desktop);
  // A case outside the five input kinds is the out-of-range error "Not an input message."
  // ("input").
  static InputRoute For(const remote::ConsoleUser& user, InputView view,
                        pb::ServiceToHelper::MessageCase input);
};

class ConsoleInputGate final : public IInputGate {
 public:
  using ReadConsoleFunction = std::function<remote::ConsoleUser()>;

  // A missing function is an argument error ("readConsole"). Until the first reading the gate
  // knows no console user, so only releases pass.
  explicit ConsoleInputGate(ReadConsoleFunction read_console);

  // The console-user record as the gate reads it: a record that can't be read is the
  // invalid-operation error "The console user couldn't be read: <why>".
  static ReadConsoleFunction ReaderOf(std::shared_ptr<const platform::console::ConsoleStore> store);

  bool Allows(const pb::ServiceToHelper& input) override;
  void ViewChanged(InputView view) override;
  // Reads the console user and keeps it; the reading runs under the gate's lock, so readings
  // from several threads are serialised and the last one stays. A failure passes to the caller.
  void ReadConsole();
  // Forgets the console user: only releases pass until the next reading.
  void ConsoleUnreadable();

 private:
  ReadConsoleFunction read_console_;
  std::mutex mutex_;
  remote::ConsoleUser user_;
  InputView view_ = InputView::Unknown;
};

class InputRelay final : public supervision::IHelperSink {
 public:
  // A missing link is an argument error ("link"); without a gate no console check is made.
  InputRelay(std::shared_ptr<supervision::HelperLink> link, std::shared_ptr<IInputGate> gate);

  // Fails with the invalid-operation error "A session is already attached." when one is.
  void Attach(std::shared_ptr<remote::AccountHandoff> handoff);
  void Detach();

  // An input message that the limits refuse is the argument error "Not valid input: {case}."
  // ("input"), and nothing else happens.
  InputOutcome FromViewer(pb::ServiceToHelper input);
  // Whether input can reach the agent now: a session attached, a desktop reported, and the
  // console view settled.
  bool Admits();

  boost::asio::awaitable<void> OnHelperMessageAsync(const pb::HelperToService& message,
                                                    const supervision::ConsoleView& view) override;
  void OnHelperMessage(const pb::HelperToService& message, const supervision::ConsoleView& view);
  void OnHelperChanged() override;

 private:
  std::shared_ptr<supervision::HelperLink> link_;
  std::shared_ptr<IInputGate> gate_;
  std::mutex mutex_;
  std::shared_ptr<remote::AccountHandoff> handoff_;
  uint32_t desktop_sequence_ = 0;
  std::optional<supervision::ConsoleView> view_;
};

}  // namespace trd::daemon::sessions
