#include "indicator/indicator_controller.h"

#include <thread>

#include "base/serial_queue.h"
#include "indicator/helper_input_mark.h"

namespace trd::indicator {

using agent::shared::CloseBlockHolder;
using agent::shared::SessionState;
using agent::shared::ViewerSession;

std::shared_ptr<IndicatorController> IndicatorController::make(IndicatorControllerParts parts) {
  return std::shared_ptr<IndicatorController>(new IndicatorController(std::move(parts)));
}

IndicatorController::IndicatorController(IndicatorControllerParts parts)
    : parts_(std::move(parts)),
      log_(parts_.log),
      pill_(parts_.surface, parts_.screens),
      status_(IndicatorStatus::none()) {}

bool IndicatorController::sessionIsActive(
    const std::optional<SessionState::Dictionary>& dictionary) {
  if (!dictionary) return true;
  const auto it = dictionary->find(SessionState::onConsoleKey);
  if (it == dictionary->end()) return true;
  if (const bool* on = std::any_cast<bool>(&it->second)) return *on;
  return true;
}

bool IndicatorController::sessionIsUnlockedOnConsole(
    const std::optional<SessionState::Dictionary>& dictionary) {
  return !SessionState(dictionary).screenLocked;
}

bool IndicatorController::isActive() const { return sessionIsActive(parts_.sessionDictionary()); }

bool IndicatorController::isUnlockedOnConsole() const {
  return sessionIsUnlockedOnConsole(parts_.sessionDictionary());
}

std::shared_ptr<ActiveGate> IndicatorController::gate() {
  if (!gate_) {
    auto dictionary = parts_.sessionDictionary;
    gate_ = ActiveGate::make(isActive(), parts_.scheduler,
                             [dictionary] { return sessionIsActive(dictionary()); });
  }
  return gate_;
}

void IndicatorController::start() {
  const std::weak_ptr<IndicatorController> weak = weak_from_this();
  parts_.application->onViewerInput = [weak](const platform::ui::SystemEvent& event) {
    if (auto self = weak.lock()) self->pill_.viewerInput(event);
  };
  pill_.onStop = [weak] {
    if (auto self = weak.lock()) self->stopPressed();
  };
  observer_ = parts_.observeSessionActivity([gate = gate()](bool active) { gate->set(active); });

  auto dictionary = parts_.sessionDictionary;
  std::weak_ptr<CurrentSession> current = clipboardSession_;
  clipboard_ = LocalClipboard::make(
      parts_.pasteboard, [dictionary] { return sessionIsUnlockedOnConsole(dictionary()); },
      [current](const std::string& text) {
        auto held = current.lock();
        if (!held) return;
        std::lock_guard g(held->lock);
        if (held->session) held->session->send(IndicatorOutbound::clipboardText(text));
      },
      parts_.scheduler, log_, parts_.clipboardQueue);

  IndicatorRunner::Open open = parts_.open;
  if (!open) {
    open = [log = log_, scheduler = parts_.scheduler] {
      return IndicatorConnection::open(log, scheduler);
    };
  }
  auto runner = std::make_shared<IndicatorRunner>(std::move(open), gate(), log_);
  std::thread([runner, weak, clipboard = clipboard_, current = clipboardSession_,
               main = parts_.main] {
    base::SetCurrentThreadName("IndicatorRunner");
    const HelperExitCode code = runner->run(
        [&](const std::shared_ptr<IndicatorSession>& session) {
          if (!session) clipboard->watch({});
          {
            std::lock_guard g(current->lock);
            current->session = session;
          }
          main->post([weak, session] {
            auto self = weak.lock();
            if (!self) return;
            self->session_ = session;
            if (!session) self->show(IndicatorStatus::none());
          });
        },
        [&](const IndicatorStatus& status) {
          std::vector<ViewerSession> allowed;
          for (const ViewerSession& s : status.sessions) {
            if (s.clipboard()) allowed.push_back(s);
          }
          clipboard->watch(allowed);
          main->post([weak, status] {
            if (auto self = weak.lock()) self->show(status);
          });
        },
        [&](const std::string& text) { clipboard->set(text); });
    main->post([weak, code] {
      if (auto self = weak.lock()) self->parts_.exit(agent::shared::RawValue(code));
    });
  }).detach();
  log_.information("Started.");
}

void IndicatorController::show(const IndicatorStatus& status) {
  if (status.closeBlock == CloseBlockHolder::thisSignIn) {
    log_.information("This sign-in closed remote access: the indicator closes.");
    parts_.exit(0);
    return;
  }
  status_ = status;
  const WallTime now = parts_.main->now();
  render(now);
  tick(now);
}

void IndicatorController::render(WallTime now) {
  pill_.show(IndicatorPresentation::pill(status_, now, IndicatorStrings::current()));
}

void IndicatorController::tick(WallTime after) {
  if (ticker_) {
    ticker_->invalidate();
    ticker_.reset();
  }
  if (!pill_.panelVisible()) return;
  const auto next = IndicatorPresentation::nextTick(status_, after);
  if (!next) return;
  ticker_ = parts_.main->timerAt(*next, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    const WallTime now = self->parts_.main->now();
    self->render(now);
    self->tick(now);
  });
}

void IndicatorController::stopPressed() {
  if (!chosenLocally()) return;
  if (!session_) return;
  log_.information("Stop pressed.");
  session_->send(IndicatorOutbound::stop());
}

bool IndicatorController::chosenLocally() {
  const std::optional<platform::ui::SystemEvent> event = parts_.currentEvent();
  if (!event) return true;
  if (HelperInputMark::isHelperInput(*event)) {
    log_.information("A viewer's input pressed Stop, which is the local user's: ignored.");
    return false;
  }
  return true;
}

}  // namespace trd::indicator
