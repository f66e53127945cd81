// Test support: an IndicatorLog that keeps its lines, and waits for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "indicator/indicator_log.h"

namespace trd::indicator::testing {

class LogLines {
 public:
  struct Line {
    IndicatorLog::Level level;
    std::string text;
  };

  IndicatorLog log() {
    return IndicatorLog([state = state_](IndicatorLog::Level level, std::string_view text) {
      {
        std::lock_guard g(state->lock);
        state->lines.push_back({level, std::string(text)});
      }
      state->changed.notify_all();
    });
  }
  std::vector<Line> lines() const {
    std::lock_guard g(state_->lock);
    return state_->lines;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Line& l : lines()) out.push_back(l.text);
    return out;
  }
  // Waits (bounded) until a line equal to `text` has been written.
  bool waitFor(const std::string& text,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock g(state_->lock);
    return state_->changed.wait_for(g, limit, [&] {
      for (const Line& l : state_->lines) {
        if (l.text == text) return true;
      }
      return false;
    });
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const Line& l : lines()) n += l.text == text;
    return n;
  }

 private:
  struct State {
    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<Line> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace trd::indicator::testing
