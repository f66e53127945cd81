// The indicator channel's request reader, apart from the status push so that what reads the
// indicator's frames links without the sources of a status.
#include "daemon/ipc/indicator_channel.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/asio_cancellation.h"
#include "daemon/ipc/frame_stream.h"
#include "ipc/shared_limits.h"

namespace trd::daemon::ipc {

namespace asio = boost::asio;

IndicatorEnd IndicatorChannel::EndOf(std::exception_ptr failure) {
  if (base::IsCancellation(failure)) return {IndicatorEndReason::Closed, nullptr};
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error&) {
    return {IndicatorEndReason::Disconnected, failure};
  } catch (const IpcProtocolException&) {
    return {IndicatorEndReason::ProtocolViolation, failure};
  }
}

void SupportFileSends::Add(base::Task<> send) {
  std::lock_guard lock(mutex_);
  std::erase_if(sends_, [](const base::Task<>& t) { return t.IsDone(); });
  sends_.push_back(std::move(send));
}

asio::awaitable<void> SupportFileSends::WaitAllAsync() {
  std::vector<base::Task<>> sends;
  {
    std::lock_guard lock(mutex_);
    sends.swap(sends_);
  }
  for (base::Task<>& send : sends) {
    auto [ec] = co_await send.WaitAsync({}, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

bool IndicatorChannel::RequestGrant(
    const std::optional<supervision::IndicatorSessionGrants>& grants, pb::HelperGrant grant) {
  if (!grants || grant < pb::HELPER_GRANT_SCREEN_RECORDING ||
      grant > pb::HELPER_GRANT_REMOTE_DESKTOP) {
    return false;
  }
  const supervision::IndicatorGrants& status = *grants->Grants;
  supervision::GrantsRequestOutcome outcome =
      status.Link()->RequestGrants(grants->SessionId, grant);
  // Already asked or already held: nothing more, and nothing logged again.
  if (outcome != supervision::GrantsRequestOutcome::Ignored) status.Notify(grant, outcome);
  return true;
}

pb::ServiceToIndicator IndicatorChannel::SupportFileAnswer(pb::SupportFileOutcome outcome) {
  pb::ServiceToIndicator message;
  message.mutable_support_file_result()->set_outcome(outcome);
  message.mutable_support_file_result()->set_file_name("");
  return message;
}

asio::awaitable<IndicatorEnd> IndicatorChannel::ReadAsync(UnixSocket& input,
                                                          IndicatorRequests requests,
                                                          base::CancellationToken cancel) {
  auto executor = co_await asio::this_coro::executor;
  const IndicatorEnd kViolation{IndicatorEndReason::ProtocolViolation, nullptr};
  try {
    for (;;) {
      std::optional<pb::IndicatorToService> frame =
          co_await FrameStream::ReadAsync<pb::IndicatorToService>(input, kMaxBytes, cancel);
      if (!frame) co_return IndicatorEnd{IndicatorEndReason::Closed, nullptr};
      switch (frame->message_case()) {
        case pb::IndicatorToService::kStop:
          requests.OnStop();
          break;
        case pb::IndicatorToService::kClipboardText: {
          const std::string& text = frame->clipboard_text().text();
          if (!trd::ipc::ClipboardLimits::fits(text)) co_return kViolation;
          if (requests.Clipboard) requests.Clipboard->FromLocal(text);
          break;
        }
        case pb::IndicatorToService::kGrantsRequest:
          if (!RequestGrant(requests.Grants, frame->grants_request().grant())) {
            co_return kViolation;
          }
          break;
        case pb::IndicatorToService::kUpdateCheck:
          if (!requests.Updates) co_return kViolation;
          requests.Updates->Request();
          break;
        case pb::IndicatorToService::kSupportFile: {
          if (!requests.Menu) co_return kViolation;
          std::optional<SupportFileMaking> making = requests.Menu->Menu->TryMakeSupportFile(cancel);
          if (making) {
            requests.Sending->Add(
                base::StartTask(executor, SendSupportFileAsync(*requests.Menu, std::move(*making),
                                                               requests.Outgoing, cancel)));
          } else {
            co_await requests.Outgoing.WriteAsync(SupportFileAnswer(pb::SUPPORT_FILE_OUTCOME_BUSY),
                                                  cancel);
          }
          break;
        }
        case pb::IndicatorToService::kUninstall: {
          const std::string& authorization = frame->uninstall().authorization();
          if (!requests.Menu || authorization.size() != 32) co_return kViolation;
          pb::UninstallOutcome outcome = requests.Menu->Menu->Uninstall(
              std::span(reinterpret_cast<const uint8_t*>(authorization.data()),
                        authorization.size()),
              requests.Menu->AccountSid);
          pb::ServiceToIndicator answer;
          answer.mutable_uninstall_result()->set_outcome(outcome);
          co_await requests.Outgoing.WriteAsync(std::move(answer), cancel);
          break;
        }
        case pb::IndicatorToService::kClose:
          if (!requests.OnClose) co_return kViolation;
          requests.OnClose();
          break;
        default:  // unset, a Hello, or a case this daemon doesn't know
          co_return kViolation;
      }
    }
  } catch (...) {
    co_return EndOf(std::current_exception());
  }
}

asio::awaitable<void> IndicatorChannel::SendSupportFileAsync(IndicatorMenuRequests menu,
                                                             SupportFileMaking making,
                                                             IndicatorQueue outgoing,
                                                             base::CancellationToken cancel) {
  SupportFileEnd how = SupportFileEnd::Interrupted;
  std::exception_ptr error;
  try {
    co_await making.WaitAsync(cancel);
    std::optional<SupportFileMade> file;
    if (making.IsFaulted()) {
      if (!(base::IsCancellation(making.Error()) && cancel.IsCancellationRequested())) {
        error = making.Error();
      }
      cancel.ThrowIfCancellationRequested();
    } else {
      file = making.Result();
    }
    if (!file) {
      co_await outgoing.WriteAsync(SupportFileAnswer(pb::SUPPORT_FILE_OUTCOME_FAILED), cancel);
      how = SupportFileEnd::NotMade;
    } else {
      const std::vector<uint8_t>& content = file->Content;
      for (size_t offset = 0; offset < content.size(); offset += IndicatorMenu::kPartBytes) {
        size_t length = std::min(IndicatorMenu::kPartBytes, content.size() - offset);
        pb::ServiceToIndicator part;
        part.mutable_support_file_part()->set_data(
            reinterpret_cast<const char*>(content.data() + offset), length);
        co_await outgoing.WriteAsync(std::move(part), cancel);
      }
      pb::ServiceToIndicator result = SupportFileAnswer(pb::SUPPORT_FILE_OUTCOME_WRITTEN);
      result.mutable_support_file_result()->set_file_name(file->FileName);
      co_await outgoing.WriteAsync(std::move(result), cancel);
      how = SupportFileEnd::Sent;
    }
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    if (!base::IsCancellation(e) && !error) error = e;  // a cancellation ends it quietly
  }
  menu.Menu->SupportFileEnded(how, error);
}

}  // namespace trd::daemon::ipc
