// The input worker: takes the daemon's input without ever waiting for an
// injection, keeps it in a bounded queue for the awaited desktop, and injects
// it strictly in order on its own serial queue. Long texts are typed in
// chunks, a desktop switch discards the old desktop's input and releases what
// is held, a video stop releases held input behind what is queued.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "agent/shared/agent_interfaces.h"
#include "agent/shared/helper_log.h"
#include "agent/shared/input_state.h"
#include "base/serial_queue.h"

namespace trd::agent::app {

class InputWorker final : public shared::InputReceiving,
                          public shared::InputInjecting,
                          public shared::DesktopSwitchHandling,
                          public std::enable_shared_from_this<InputWorker> {
 public:
  using Schedule = std::function<void(std::function<void()>)>;
  static constexpr int64_t chunkScalars = 64;

  // Runs on a serial queue of its own, "com.qk.vrx.remote-desktop.agent.input".
  static std::shared_ptr<InputWorker> Make(std::unique_ptr<shared::InputInjecting> injector,
                                           shared::HelperLog& log);
  static std::shared_ptr<InputWorker> Make(std::unique_ptr<shared::InputInjecting> injector,
                                           shared::HelperLog& log, Schedule schedule);

  ~InputWorker() override;

  void receive(shared::InputEvent event, uint32_t desktopSequence) override;
  void videoStopped() override;
  void desktopWillSwitch(uint32_t to) override;
  void inject(shared::InputEvent event) override;
  void releaseAll() override;

  // Cuts `text` after `n` Unicode scalars (one more when that would split CR
  // LF); gives the chunk and the rest.
  static std::pair<std::string, std::string> split(const std::string& text, int64_t n);

  // The injector, for owners that reach past the worker under its gate.
  shared::InputInjecting& injector() { return *injector_; }
  std::mutex& gate() { return gate_; }

 private:
  enum class Turn { goOn, moreText, stop };

  InputWorker(std::unique_ptr<shared::InputInjecting> injector, shared::HelperLog& log,
              Schedule schedule);
  void scheduleDrain();
  Turn injectNext();
  void logDropped(int64_t n);

  std::unique_ptr<shared::InputInjecting> injector_;
  Schedule schedule_;
  shared::HelperLog& log_;
  std::shared_ptr<base::SerialQueue> queue_;  // when the worker made its own

  std::mutex state_lock_;
  shared::PendingInput pending_;
  bool releaseFirst_ = false;
  std::string typing_;
  bool draining_ = false;
  int64_t dropped_ = 0;

  std::mutex gate_;
};

}  // namespace trd::agent::app
