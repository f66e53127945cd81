#include "daemon/ipc/companion_log.h"

namespace trd::daemon::ipc {

namespace {

host::logging::LogFailure FailureOf(const std::exception_ptr& e) {
  return e ? host::logging::LogFailure(e) : nullptr;
}

}  // namespace

void CompanionLog::Refused(const SocketRefusal& r) {
  const std::optional<uint64_t> held_back = refusals_.Take(RefusalKind(r));
  if (!held_back) return;
  if (r.Check == CallerCheck::WrongAccount || r.Check == CallerCheck::WrongSession ||
      r.Check == CallerCheck::WrongProcess) {
    log_.LogHeldBack<"LogNotEndpoint">(*held_back, r.Check);
  } else {
    log_.LogWithHeldBack<"LogRefused">(*held_back, FailureOf(r.Error), r.Reason, r.Check);
  }
}

void CompanionLog::NotAccepted(int32_t process_id, const ChannelAccept& accept) const {
  log_.LogWith<"LogNotAccepted">(FailureOf(accept.Error), process_id, accept.Outcome,
                                 accept.Caller);
}

void CompanionLog::Ended(int32_t process_id, const IndicatorEnd& end) const {
  log_.LogWith<"LogEnded">(FailureOf(end.Error), process_id, end.Reason);
}

}  // namespace trd::daemon::ipc
