// The backend: where its requests go (the environment the build names, the base-address rule),
// how the daemon identifies itself (the User-Agent), and the three small clients over the
// HTTPS client: registration, the access-key report and the audit upload. The clients never
// log and never retry; network trouble is a result with a short detail text that the caller
// logs and backs off on. A cancellation by the caller ends a call as cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "base/cancellation.h"
#include "daemon/host/agent_version.h"
#include "daemon/remote/https_client.h"
#include "daemon/remote/registration_contract.h"
#include "daemon/remote/small_answer.h"
#include "daemon/support/audit_folder.h"

namespace trd::daemon::remote {

// ---- environments and addresses ----

enum class UpdateService { Production, Staging };

class RemoteBackends {
 public:
  // The environment the build names, or none (an empty setting counts as none).
  static std::optional<std::string> EnvironmentOf(std::string_view build_setting);
  static std::optional<std::string> BuiltInEnvironment();
  // The API base address of "prod", "stg" or "proto" (compared exactly) when the build gives
  // that environment a host and the address passes the base-address rule; none otherwise.
  static std::optional<boost::urls::url> ApiOf(const std::optional<std::string>& environment);
  // "proto": staging; "stg": none; anything else: production.
  static std::optional<UpdateService> UpdateServiceOf(
      const std::optional<std::string>& environment);
  // The base address of that update service ("https://<host>/") when the build gives it a
  // host; none otherwise (a default build names none).
  static std::optional<boost::urls::url> UpdateServiceAddressOf(
      std::optional<UpdateService> service);
  // The span after the daemon's start in which its first update check falls, as built.
  static std::pair<std::chrono::seconds, std::chrono::seconds> FirstUpdateCheck();
};

class RemoteUserAgent {
 public:
  // "Linux" (0), "macOS" (1), "Windows" (2); any other value is an out-of-range argument
  // "Not a platform the agent is built for." naming "platform".
  static std::string_view Name(int platform);
  // "(macOS; arm64)".
  static std::string Comment(int platform, std::string_view architecture);
  // "TovanRemoteDesktop/1.2.3.4 (macOS; arm64)", with this build's processor architecture.
  static std::string Of(const host::AgentVersion& version, int platform);
  // The build's processor architecture in lower case ("x64", "arm64").
  static std::string_view BuildArchitecture();
};

// The endpoint of `relative_path` under a base address that passes the base-address rule, or
// none when `api` fails it.
std::optional<boost::urls::url> EndpointOf(const boost::urls::url_view& api,
                                           bool allow_plain_loopback,
                                           std::string_view relative_path);

// ---- registration ----

class IRegistrationApi {
 public:
  virtual ~IRegistrationApi() = default;
  // The base address, recorded in the credential as its backend.
  virtual const boost::urls::url& Api() const = 0;
  virtual boost::asio::awaitable<RegistrationReply> RegisterAsync(
      std::span<const uint8_t> body, base::CancellationToken cancel) = 0;
};

class RegistrationClient final : public IRegistrationApi {
 public:
  static constexpr std::string_view kPath = "v1/agent/register";
  static constexpr std::size_t kBodyRead = 65537;  // one byte over the contract's cap

  // Construction fails with an argument error naming "api" ("Not an address the registration
  // request may go to.") for an address that fails the rule (plain HTTP allowed on loopback).
  RegistrationClient(const boost::urls::url_view& api, const host::AgentVersion& version,
                     int platform,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(30));
  // The endpoint, or none when `api` fails the base-address rule.
  static std::optional<boost::urls::url> Endpoint(const boost::urls::url_view& api,
                                                  bool allow_plain_loopback);

  const boost::urls::url& Api() const override { return api_; }
  // POSTs the body unchanged; whatever the status, reads up to 65,537 answer bytes.
  boost::asio::awaitable<RegistrationReply> RegisterAsync(std::span<const uint8_t> body,
                                                          base::CancellationToken cancel) override;

 private:
  boost::urls::url api_;
  boost::urls::url endpoint_;
  HttpsClient http_;
};

// ---- the access-key report ----

struct AccessKeyReportResult {
  std::optional<std::string> Detail;  // why the report wasn't taken
  bool Taken = false;
  bool Recorded = false;                           // taken only
  std::optional<std::chrono::seconds> RetryAfter;  // not taken only

  static AccessKeyReportResult TakenWith(bool recorded) {
    return {std::nullopt, true, recorded, {}};
  }
  static AccessKeyReportResult Later(std::string detail,
                                     std::optional<std::chrono::seconds> retry_after = {}) {
    return {std::move(detail), false, false, retry_after};
  }
};

class IAccessKeyRequiredApi {
 public:
  virtual ~IAccessKeyRequiredApi() = default;
  // A missing credential is an argument error naming "credential".
  virtual boost::asio::awaitable<AccessKeyReportResult> ReportAsync(
      bool required, BearerCredentialPtr credential, base::CancellationToken cancel) = 0;
};

class AccessKeyRequiredClient final : public IAccessKeyRequiredApi {
 public:
  static constexpr std::string_view kPath = "v1/agent/access-key";
  AccessKeyRequiredClient(const boost::urls::url_view& api, const host::AgentVersion& version,
                          int platform,
                          std::chrono::steady_clock::duration limit = std::chrono::seconds(30));
  boost::asio::awaitable<AccessKeyReportResult> ReportAsync(
      bool required, BearerCredentialPtr credential, base::CancellationToken cancel) override;

 private:
  boost::urls::url endpoint_;
  HttpsClient http_;
};

// ---- the audit upload ----

enum class AuditIngestionOutcome : int32_t {
  Acknowledged = 0,
  Malformed = 1,     // HTTP 400
  Unauthorized = 2,  // HTTP 401
  TooLarge = 3,
  NotAvailable = 4,
  RetryLater = 5,
};
std::string_view LogName(AuditIngestionOutcome outcome);

struct AuditIngestionResult {
  AuditIngestionOutcome Outcome = AuditIngestionOutcome::RetryLater;
  std::string Detail;
  uint64_t AcknowledgedThrough = 0;
  bool HasDelay = false;
  std::chrono::seconds Delay{0};

  static AuditIngestionResult Acknowledged(uint64_t through) {
    return {AuditIngestionOutcome::Acknowledged, "", through, false, {}};
  }
  static AuditIngestionResult Later(std::string detail, bool has_delay = false,
                                    std::chrono::seconds delay = {}) {
    return {AuditIngestionOutcome::RetryLater, std::move(detail), 0, has_delay, delay};
  }
};

class IAuditIngestion {
 public:
  virtual ~IAuditIngestion() = default;
  // `batch`: a non-empty ordered list (empty: an out-of-range argument naming "batch.Count").
  virtual boost::asio::awaitable<AuditIngestionResult> SendAsync(
      std::span<const support::AuditRecord> batch, BearerCredentialPtr credential,
      base::CancellationToken cancel) = 0;
};

class AuditIngestionClient final : public IAuditIngestion {
 public:
  static constexpr std::string_view kPath = "v1/agent/audit";
  AuditIngestionClient(const boost::urls::url_view& api, const host::AgentVersion& version,
                       int platform,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(30));
  // POSTs {"events":[record,record,...]} with the records' bytes as they are.
  boost::asio::awaitable<AuditIngestionResult> SendAsync(
      std::span<const support::AuditRecord> batch, BearerCredentialPtr credential,
      base::CancellationToken cancel) override;

 private:
  boost::urls::url endpoint_;
  HttpsClient http_;
};

}  // namespace trd::daemon::remote
