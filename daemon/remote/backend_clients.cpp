#include "daemon/remote/backend_clients.h"

#include <boost/beast/http/verb.hpp>

#include "base/json/strict_json.h"
#include "daemon/host/interop/failure.h"
#include "daemon/remote/backend_build.h"
#include "daemon/remote/remote_contract.h"

namespace trd::daemon::remote {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using host::interop::ArgumentException;

// ---- environments ----

std::optional<std::string> RemoteBackends::EnvironmentOf(std::string_view build_setting) {
  if (build_setting.empty()) return std::nullopt;
  return std::string(build_setting);
}

std::optional<std::string> RemoteBackends::BuiltInEnvironment() {
  return EnvironmentOf(backend_build::kEnvironment);
}

std::optional<boost::urls::url> RemoteBackends::ApiOf(
    const std::optional<std::string>& environment) {
  if (!environment) return std::nullopt;
  std::string_view host;
  if (*environment == "prod")
    host = backend_build::kProductionHost;
  else if (*environment == "stg")
    host = backend_build::kStagingHost;
  else if (*environment == "proto")
    host = backend_build::kDevelopmentHost;
  if (host.empty()) return std::nullopt;
  const std::string address = "https://" + std::string(host) + "/";
  const auto url = ParseAbsoluteAddress(address);
  if (!url || !RegistrationClient::Endpoint(*url, false)) return std::nullopt;
  return boost::urls::url(*url);
}

std::optional<UpdateService> RemoteBackends::UpdateServiceOf(
    const std::optional<std::string>& environment) {
  if (environment == "proto") return UpdateService::Staging;
  if (environment == "stg") return std::nullopt;
  return UpdateService::Production;
}

std::optional<boost::urls::url> RemoteBackends::UpdateServiceAddressOf(
    std::optional<UpdateService> service) {
  if (!service) return std::nullopt;
  const std::string_view host = *service == UpdateService::Production
                                    ? backend_build::kProductionUpdateHost
                                    : backend_build::kStagingUpdateHost;
  if (host.empty()) return std::nullopt;
  const std::string address = "https://" + std::string(host) + "/";
  const auto url = ParseAbsoluteAddress(address);
  if (!url || !RemoteContract::IsBaseAddress(*url, false)) return std::nullopt;
  return boost::urls::url(*url);
}

std::pair<std::chrono::seconds, std::chrono::seconds> RemoteBackends::FirstUpdateCheck() {
  return {backend_build::kFirstUpdateCheckAfter, backend_build::kFirstUpdateCheckWithin};
}

// ---- User-Agent ----

std::string_view RemoteUserAgent::Name(int platform) {
  switch (platform) {
    case 0:
      return "Linux";
    case 1:
      return "macOS";
    case 2:
      return "Windows";
    default:
      throw ArgumentException("Not a platform the agent is built for.", "platform");
  }
}

std::string RemoteUserAgent::Comment(int platform, std::string_view architecture) {
  std::string arch(architecture);
  for (char& c : arch) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "(" + std::string(Name(platform)) + "; " + arch + ")";
}

std::string_view RemoteUserAgent::BuildArchitecture() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "x64";
#else
  return "unknown";
#endif
}

std::string RemoteUserAgent::Of(const host::AgentVersion& version, int platform) {
  return "TovanRemoteDesktop/" + version.ToString() + " " + Comment(platform, BuildArchitecture());
}

std::optional<boost::urls::url> EndpointOf(const boost::urls::url_view& api,
                                           bool allow_plain_loopback,
                                           std::string_view relative_path) {
  if (!RemoteContract::IsBaseAddress(api, allow_plain_loopback)) return std::nullopt;
  boost::urls::url endpoint(api);
  endpoint.set_encoded_path("/" + std::string(relative_path));
  return endpoint;
}

std::optional<boost::urls::url> RegistrationClient::Endpoint(const boost::urls::url_view& api,
                                                             bool allow_plain_loopback) {
  return EndpointOf(api, allow_plain_loopback, kPath);
}

namespace {

boost::urls::url EndpointOrThrow(const boost::urls::url_view& api, std::string_view path,
                                 const char* refusal) {
  std::optional<boost::urls::url> endpoint = EndpointOf(api, true, path);
  if (!endpoint) throw ArgumentException(refusal, "api");
  return std::move(*endpoint);
}

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Runs `exchange`; an HttpsFailure becomes its detail text (the caller's cancellation goes on
// as the cancellation it is).
template <class Result, class Exchange, class OnFailure>
asio::awaitable<Result> Guarded(Exchange exchange, OnFailure on_failure) {
  std::optional<std::string> failure;
  try {
    co_return co_await exchange();
  } catch (const HttpsFailure& f) {
    failure = f.what();
  }
  co_return on_failure(*failure);
}

}  // namespace

RegistrationClient::RegistrationClient(const boost::urls::url_view& api,
                                       const host::AgentVersion& version, int platform,
                                       std::chrono::steady_clock::duration limit)
    : api_(api),
      endpoint_(EndpointOrThrow(api, kPath, "Not an address the registration request may go to.")),
      http_(RemoteUserAgent::Of(version, platform), limit) {}

asio::awaitable<RegistrationReply> RegistrationClient::RegisterAsync(
    std::span<const uint8_t> body, base::CancellationToken cancel) {
  int status = 0;
  // The answer may carry the bearer token: the buffer is wiped whenever it isn't handed over.
  base::SecretBytes buffer(kBodyRead);
  std::optional<std::string> failure;
  try {
    HttpsRequest request;
    request.method = http::verb::post;
    request.endpoint = endpoint_;
    request.content_type = "application/json";
    request.body = body;
    HttpsAnswer answer = co_await http_.SendAsync(request, cancel);
    status = answer.Status();
    const std::size_t n = co_await answer.ReadBodyAsync(buffer.Span());
    buffer.Resize(n);
  } catch (const HttpsFailure& f) {
    failure = f.what();
  }
  if (failure) co_return RegistrationReply::Failed(*failure, status);
  RegistrationReply reply;
  reply.StatusCode = status;
  reply.Body = std::move(buffer);
  co_return reply;
}

namespace {

asio::awaitable<std::vector<uint8_t>> ReadSmall(HttpsAnswer& answer) {
  std::vector<uint8_t> body(SmallAnswer::kMaxBytes + 1);
  body.resize(co_await answer.ReadBodyAsync(body));
  co_return body;
}

std::optional<std::chrono::seconds> DelayOf(const HttpsAnswer& answer) {
  const int status = answer.Status();
  if (status != 429 && status != 503) return std::nullopt;
  const std::vector<std::string> values = answer.HeaderValues("Retry-After");
  return RetryAfter::Parse(values);
}

}  // namespace

// ---- the access-key report ----

AccessKeyRequiredClient::AccessKeyRequiredClient(const boost::urls::url_view& api,
                                                 const host::AgentVersion& version, int platform,
                                                 std::chrono::steady_clock::duration limit)
    : endpoint_(EndpointOrThrow(api, kPath, "Not an address the access key setting may go to.")),
      http_(RemoteUserAgent::Of(version, platform), limit) {}

asio::awaitable<AccessKeyReportResult> AccessKeyRequiredClient::ReportAsync(
    bool required, BearerCredentialPtr credential, base::CancellationToken cancel) {
  if (!credential) throw ArgumentException("credential");
  const std::string_view body =
      required ? R"({"accessKeyRequired":true})" : R"({"accessKeyRequired":false})";
  co_return co_await Guarded<AccessKeyReportResult>(
      [&]() -> asio::awaitable<AccessKeyReportResult> {
        HttpsRequest request;
        request.method = http::verb::put;
        request.endpoint = endpoint_;
        request.content_type = "application/json";
        request.body = Bytes(body);
        request.bearer_token = credential->Token();
        HttpsAnswer answer = co_await http_.SendAsync(request, cancel);
        if (answer.Status() != 200) {
          co_return AccessKeyReportResult::Later(std::to_string(answer.Status()), DelayOf(answer));
        }
        const std::vector<uint8_t> bytes = co_await ReadSmall(answer);
        bool recorded = false;
        switch (SmallAnswer::ReadBool(bytes, "accessKeyRequired", recorded)) {
          case SmallAnswer::Verdict::Found:
            co_return AccessKeyReportResult::TakenWith(recorded);
          case SmallAnswer::Verdict::TooLong:
            co_return AccessKeyReportResult::Later("200 with an answer too long");
          case SmallAnswer::Verdict::Lacking:
            break;
        }
        co_return AccessKeyReportResult::Later("200 without accessKeyRequired");
      },
      [](const std::string& detail) { return AccessKeyReportResult::Later(detail); });
}

// ---- the audit upload ----

std::string_view LogName(AuditIngestionOutcome outcome) {
  switch (outcome) {
    case AuditIngestionOutcome::Acknowledged:
      return "Acknowledged";
    case AuditIngestionOutcome::Malformed:
      return "Malformed";
    case AuditIngestionOutcome::Unauthorized:
      return "Unauthorized";
    case AuditIngestionOutcome::TooLarge:
      return "TooLarge";
    case AuditIngestionOutcome::NotAvailable:
      return "NotAvailable";
    case AuditIngestionOutcome::RetryLater:
      return "RetryLater";
  }
  return "Unknown";
}

AuditIngestionClient::AuditIngestionClient(const boost::urls::url_view& api,
                                           const host::AgentVersion& version, int platform,
                                           std::chrono::steady_clock::duration limit)
    : endpoint_(EndpointOrThrow(api, kPath, "Not an address the audit trail may go to.")),
      http_(RemoteUserAgent::Of(version, platform), limit) {}

asio::awaitable<AuditIngestionResult> AuditIngestionClient::SendAsync(
    std::span<const support::AuditRecord> batch, BearerCredentialPtr credential,
    base::CancellationToken cancel) {
  if (batch.empty()) throw host::interop::ArgumentOutOfRangeException("batch.Count");
  if (!credential) throw ArgumentException("credential");
  std::size_t size = 13;
  for (const auto& r : batch) size += r.Json.size() + 1;
  std::string body;
  body.reserve(size);
  body += "{\"events\":[";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i) body += ',';
    body += batch[i].Json;
  }
  body += "]}";
  co_return co_await Guarded<AuditIngestionResult>(
      [&]() -> asio::awaitable<AuditIngestionResult> {
        HttpsRequest request;
        request.method = http::verb::post;
        request.endpoint = endpoint_;
        request.content_type = "application/json";
        request.body = Bytes(body);
        request.bearer_token = credential->Token();
        HttpsAnswer answer = co_await http_.SendAsync(request, cancel);
        const int status = answer.Status();
        const std::string code = std::to_string(status);
        switch (status) {
          case 200: {
            const std::vector<uint8_t> bytes = co_await ReadSmall(answer);
            uint64_t through = 0;
            switch (SmallAnswer::ReadUInt64(bytes, "acknowledgedThrough", through)) {
              case SmallAnswer::Verdict::Found:
                co_return AuditIngestionResult::Acknowledged(through);
              case SmallAnswer::Verdict::TooLong:
                co_return AuditIngestionResult::Later("200 with an answer too long");
              case SmallAnswer::Verdict::Lacking:
                break;
            }
            co_return AuditIngestionResult::Later("200 without acknowledgedThrough");
          }
          case 400:
            co_return AuditIngestionResult{AuditIngestionOutcome::Malformed, code, 0, false, {}};
          case 401:
            co_return AuditIngestionResult{AuditIngestionOutcome::Unauthorized, code, 0, false, {}};
          case 404:
          case 405:
            co_return AuditIngestionResult{AuditIngestionOutcome::NotAvailable, code, 0, false, {}};
          case 413:
            co_return AuditIngestionResult{AuditIngestionOutcome::TooLarge, code, 0, false, {}};
          default: {
            const auto delay = DelayOf(answer);
            co_return AuditIngestionResult::Later(code, delay.has_value(),
                                                  delay.value_or(std::chrono::seconds(0)));
          }
        }
      },
      [](const std::string& detail) { return AuditIngestionResult::Later(detail); });
}

}  // namespace trd::daemon::remote
