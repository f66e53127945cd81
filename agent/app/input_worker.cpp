#include "agent/app/input_worker.h"

#include <fmt/format.h>

#include "ipc/utf.h"

namespace trd::agent::app {

using shared::InputEvent;

std::shared_ptr<InputWorker> InputWorker::Make(std::unique_ptr<shared::InputInjecting> injector,
                                               shared::HelperLog& log) {
  auto queue = std::make_shared<base::SerialQueue>("com.qk.vrx.remote-desktop.agent.input");
  auto worker = Make(std::move(injector), log,
                     [queue](std::function<void()> task) { queue->Post(std::move(task)); });
  worker->queue_ = std::move(queue);
  return worker;
}

std::shared_ptr<InputWorker> InputWorker::Make(std::unique_ptr<shared::InputInjecting> injector,
                                               shared::HelperLog& log, Schedule schedule) {
  return std::shared_ptr<InputWorker>(
      new InputWorker(std::move(injector), log, std::move(schedule)));
}

InputWorker::InputWorker(std::unique_ptr<shared::InputInjecting> injector, shared::HelperLog& log,
                         Schedule schedule)
    : injector_(std::move(injector)), schedule_(std::move(schedule)), log_(log) {}

InputWorker::~InputWorker() { base::ReleaseQueue(std::move(queue_)); }

void InputWorker::receive(InputEvent event, uint32_t desktopSequence) {
  bool schedule = false;
  {
    std::lock_guard guard(state_lock_);
    if (!pending_.post(std::move(event), desktopSequence)) {
      ++dropped_;
      return;
    }
    if (!draining_) {
      draining_ = true;
      schedule = true;
    }
  }
  if (schedule) scheduleDrain();
}

void InputWorker::videoStopped() {
  bool schedule = false;
  int64_t n = 0;
  {
    std::lock_guard guard(state_lock_);
    pending_.postStopVideo();
    n = std::exchange(dropped_, 0);
    if (!draining_) draining_ = schedule = true;
  }
  logDropped(n);
  if (schedule) scheduleDrain();
}

void InputWorker::desktopWillSwitch(uint32_t to) {
  bool schedule = false;
  int64_t n = 0;
  {
    std::lock_guard guard(state_lock_);
    dropped_ += pending_.count();
    pending_.switchDesktop(to);
    if (!typing_.empty()) {
      typing_.clear();
      ++dropped_;
    }
    releaseFirst_ = true;
    if (!draining_) draining_ = schedule = true;
    n = std::exchange(dropped_, 0);
  }
  logDropped(n);
  if (schedule) scheduleDrain();
}

void InputWorker::releaseAll() {
  int64_t n = 0;
  {
    std::lock_guard gate(gate_);
    {
      std::lock_guard guard(state_lock_);
      dropped_ += pending_.count();
      pending_.removeAll();
      if (!typing_.empty()) {
        typing_.clear();
        ++dropped_;
      }
      releaseFirst_ = false;
      n = std::exchange(dropped_, 0);
    }
    injector_->releaseAll();
  }
  logDropped(n);
}

void InputWorker::inject(InputEvent event) {
  std::lock_guard gate(gate_);
  injector_->inject(std::move(event));
}

void InputWorker::scheduleDrain() {
  std::weak_ptr<InputWorker> weak = weak_from_this();
  schedule_([weak] {
    auto self = weak.lock();
    if (!self) return;
    for (;;) {
      Turn turn;
      {
        std::lock_guard gate(self->gate_);
        turn = self->injectNext();
      }
      if (turn == Turn::goOn) continue;
      if (turn == Turn::moreText) self->scheduleDrain();
      return;
    }
  });
}

InputWorker::Turn InputWorker::injectNext() {
  std::optional<InputEvent> event;
  bool release = false;
  bool moreText = false;
  {
    std::lock_guard guard(state_lock_);
    auto chunk = [&](const std::string& text) {
      auto [first, rest] = split(text, chunkScalars);
      typing_ = std::move(rest);
      moreText = !typing_.empty();
      event = InputEvent::text(std::move(first));
    };
    if (releaseFirst_) {
      releaseFirst_ = false;
      release = true;
    } else if (!typing_.empty()) {
      chunk(std::string(typing_));
    } else if (auto item = pending_.take()) {
      if (item->isStopVideo()) {
        release = true;
      } else if (const auto* text = item->event()->as<InputEvent::Text>()) {
        chunk(text->text);
      } else {
        event = *item->event();
      }
    } else {
      draining_ = false;
      return Turn::stop;
    }
  }
  if (release) {
    injector_->releaseAll();
  } else {
    injector_->inject(std::move(*event));
  }
  return moreText ? Turn::moreText : Turn::goOn;
}

std::pair<std::string, std::string> InputWorker::split(const std::string& text, int64_t n) {
  size_t cut = 0;
  int64_t scalars = 0;
  while (cut < text.size() && scalars < n) {
    cut += ipc::DecodeUtf8At(text, cut).length;
    ++scalars;
  }
  if (cut > 0 && cut < text.size() && text[cut - 1] == '\r' && text[cut] == '\n') ++cut;
  return {text.substr(0, cut), text.substr(cut)};
}

void InputWorker::logDropped(int64_t n) {
  if (n < 1) return;
  log_.information(
      "Input",
      fmt::format("Dropped {} input messages: another desktop's, or too many waiting.", n));
}

}  // namespace trd::agent::app
