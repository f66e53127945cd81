// The verdict on the DTLS certificates a viewer's connection presents, one per transport: the
// first set seen is checked, and so is every later set that differs from the one admitted (a
// transport more, or a certificate changed), so no transport carries anything unchecked. One
// refusal stands for the rest of the session.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trd::daemon::sessions {

class ViewerCertificates {
 public:
  // `admits` checks a whole set (the signaling's proof check); it is called only for a set
  // not yet judged.
  using Check = std::function<bool(const std::vector<std::string>& certificates)>;
  explicit ViewerCertificates(Check admits) : admits_(std::move(admits)) {}

  // Whether the connection may go on with the transports' certificates as they are `now`.
  bool Admits(const std::vector<std::string>& now) {
    if (refused_) return false;
    if (admitted_ && *admitted_ == now) return true;
    if (!admits_(now)) {
      refused_ = true;
      return false;
    }
    admitted_ = now;
    return true;
  }
  bool Refused() const { return refused_; }
  bool Judged() const { return refused_ || admitted_.has_value(); }

 private:
  Check admits_;
  std::optional<std::vector<std::string>> admitted_;
  bool refused_ = false;
};

}  // namespace trd::daemon::sessions
