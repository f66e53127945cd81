#include "agent/shared/indicator_status.h"

#include "agent/shared/message_model.h"

namespace trd::agent::shared {

bool operator==(const IndicatorOutbound::ClipboardText& a,
                const IndicatorOutbound::ClipboardText& b) {
  return CanonicallyEqual(a.text, b.text);
}

bool operator==(const ViewerSession& a, const ViewerSession& b) {
  return a.access_ == b.access_ && a.startedAt_ == b.startedAt_ && a.clipboard_ == b.clipboard_ &&
         CanonicallyEqual(a.displayName_, b.displayName_);
}

const IndicatorStatus& IndicatorStatus::none() {
  static const IndicatorStatus* const status = new IndicatorStatus();
  return *status;
}

}  // namespace trd::agent::shared
