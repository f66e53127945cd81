// Test code only: a viewer session as the relay's router sees it. It records the answers and
// candidates that reach it and ends once, telling its signalling and its ended callback as a
// viewer session does.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/remote/session_signaling.h"

namespace trd::daemon::remote::testing {

class RecordingSession final : public IViewerSession {
 public:
  RecordingSession(std::string id, std::shared_ptr<ISessionSignaling> signaling,
                   std::function<void()> ended)
      : id_(std::move(id)), signaling_(std::move(signaling)), ended_(std::move(ended)) {}

  const std::string& SessionId() const override { return id_; }
  void OnAnswer(const std::string& sdp) override {
    std::lock_guard lock(mu_);
    answers_.push_back(sdp);
  }
  void OnCandidate(const std::string& candidate, const std::optional<std::string>& mid) override {
    std::lock_guard lock(mu_);
    candidates_.emplace_back(candidate, mid.value_or("-"));
  }
  boost::asio::awaitable<void> EndAsync(SessionEndReason reason,
                                        std::optional<std::string> detail) override {
    {
      std::lock_guard lock(mu_);
      if (end_) co_return;
      end_ = reason;
      end_detail_ = std::move(detail);
    }
    co_await signaling_->EndedAsync(reason);
    ended_();
  }
  boost::asio::awaitable<void> DisposeAsync() override {
    std::optional<std::string> no_detail;
    co_await EndAsync(SessionEndReason::Removed, std::move(no_detail));
  }

  std::vector<std::string> Answers() const {
    std::lock_guard lock(mu_);
    return answers_;
  }
  std::vector<std::pair<std::string, std::string>> Candidates() const {
    std::lock_guard lock(mu_);
    return candidates_;
  }
  std::optional<SessionEndReason> End() const {
    std::lock_guard lock(mu_);
    return end_;
  }
  std::optional<std::string> EndDetail() const {
    std::lock_guard lock(mu_);
    return end_detail_;
  }

 private:
  std::string id_;
  std::shared_ptr<ISessionSignaling> signaling_;
  std::function<void()> ended_;
  mutable std::mutex mu_;
  std::vector<std::string> answers_;
  std::vector<std::pair<std::string, std::string>> candidates_;
  std::optional<SessionEndReason> end_;
  std::optional<std::string> end_detail_;
};

}  // namespace trd::daemon::remote::testing
