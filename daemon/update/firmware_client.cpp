#include "base/decimal.h"
#include "daemon/host/interop/failure.h"
#include "daemon/remote/https_client.h"
#include "daemon/update/firmware_query.h"
#include "daemon/update/update_http.h"

namespace trd::daemon::update {

using host::interop::ArgumentException;

FirmwareClient::FirmwareClient(std::shared_ptr<UpdateHttp> http,
                               std::chrono::steady_clock::duration limit)
    : http_(std::move(http)), limit_(limit) {
  if (!http_) throw ArgumentException("http");
}

boost::asio::awaitable<FirmwareReply> FirmwareClient::QueryAsync(UpdateSource source,
                                                                 base::CancellationToken cancel) {
  const boost::urls::url address = FirmwareQuery::Address(source);
  const std::string device_info = FirmwareQuery::DeviceInfo(source.DeviceId);
  const remote::HttpsHeader headers[] = {{"X-Device-Info", device_info}};
  base::CancellationSource scope = base::CancellationSource::CreateLinked(cancel, limit_);
  std::optional<std::string> failure;
  try {
    remote::HttpsAnswer answer = co_await http_->GetAsync(address, headers, scope.Token());
    if (answer.Status() != 200)
      co_return FirmwareReply::Failed("HTTP " + std::to_string(answer.Status()));
    for (const std::string& length : answer.HeaderValues("Content-Length")) {
      std::optional<uint64_t> declared = base::ParseDecimal<uint64_t>(length);
      if (declared && *declared > FirmwareAnswer::kMaxBytes) {
        co_return FirmwareReply::Failed("an answer over 64 KiB");
      }
    }
    std::vector<uint8_t> body(FirmwareAnswer::kMaxBytes + 1);
    const size_t n = co_await answer.ReadBodyAsync(body);
    if (n > FirmwareAnswer::kMaxBytes) co_return FirmwareReply::Failed("an answer over 64 KiB");
    body.resize(n);
    co_return FirmwareReply{std::move(body), std::nullopt};
  } catch (const remote::HttpsFailure& e) {
    failure = e.what();
  } catch (const boost::system::system_error& e) {
    // The time limit, unless the caller itself cancelled.
    if (!base::IsCancellation(e.code()) || cancel.IsCancellationRequested()) throw;
    failure = remote::HttpsClient::NoAnswerWithin(limit_);
  }
  co_return FirmwareReply::Failed(*failure);
}

}  // namespace trd::daemon::update
