// The update service's query and answer: which release of the agent package is the latest
// for this product, channel and platform.
//
//   GET <service>api/v2/firmware-latest?filter=eq~~platform~~macos&filter=eq~~channel~~Release
//       &filter=eq~~product~~tovan-remote-agent-mac
//   X-Device-Info: {"deviceId":"<32 lower-case hex digits>"}
//
// The answer is one JSON object of at most 64 KiB; of it only the first element of
// "_embedded"."firmware" is read (product, channel, platform, version, sha256_checksum,
// file_size, _links.data.href). Every expected failure of the exchange is a `FirmwareReply`
// with a short text, and every problem of an answer an `Invalid` answer with one: neither
// throws on what the service sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "base/cancellation.h"
#include "daemon/host/agent_version.h"

namespace trd::daemon::update {

class UpdateHttp;

// What one query asks for; built afresh for each check.
struct UpdateSource {
  boost::urls::url Service;  // the service's base address (absolute, its path ending in "/")
  std::string Product;       // "tovan-remote-agent-mac"
  std::string DeviceId;      // 32 lower-case hexadecimal digits
  std::string Platform;      // "macos"
};

// One offered release. Offers are equal when all four fields are.
struct UpdateOffer {
  host::AgentVersion Version;
  std::string Sha256;  // 64 lower-case hexadecimal digits
  int64_t Size = 0;    // 1 to 268435456 bytes
  boost::urls::url Download;
  friend bool operator==(const UpdateOffer& a, const UpdateOffer& b) {
    return a.Version == b.Version && a.Sha256 == b.Sha256 && a.Size == b.Size &&
           a.Download == b.Download;
  }
};

struct FirmwareQuery {
  // The query address of `source`, resolved against its service address. A product that
  // isn't `IsProduct` or a platform other than "windows" or "macos" is an
  // `ArgumentException` "Not a product or platform to ask for." naming "source".
  static boost::urls::url Address(const UpdateSource& source);
  // The "X-Device-Info" value: {"deviceId":"<id>"} with no white space. An id that isn't
  // `IsDeviceId` is an `ArgumentException` "Not a device ID." naming "deviceId".
  static std::string DeviceInfo(std::string_view device_id);
  // Exactly 32 characters of 0-9 and a-f.
  static bool IsDeviceId(std::string_view text);
  // 1 to 64 characters, each an ASCII letter or digit, "-", "." or "_".
  static bool IsProduct(std::string_view text);
};

// The outcome of one query: the answer's bytes, or why there is none.
struct FirmwareReply {
  std::vector<uint8_t> Body;
  std::optional<std::string> Failure;
  bool Answered() const { return !Failure.has_value(); }
  static FirmwareReply Failed(std::string failure) { return {{}, std::move(failure)}; }
};

enum class FirmwareAnswerKind : int32_t { Offer = 0, NoRelease = 1, Invalid = 2 };

struct FirmwareAnswer {
  static constexpr size_t kMaxBytes = 65536;
  static constexpr int kMaxDepth = 8;

  FirmwareAnswerKind Kind = FirmwareAnswerKind::Invalid;
  std::optional<UpdateOffer> Offer;    // only with Offer
  std::optional<std::string> Problem;  // only with Invalid

  static FirmwareAnswer Invalid(std::string problem) {
    return {FirmwareAnswerKind::Invalid, std::nullopt, std::move(problem)};
  }
  // Reads the service's answer to the query of `source`.
  static FirmwareAnswer Parse(std::span<const uint8_t> body, const UpdateSource& source);
  // A release's version: an optional leading "v", three dot-separated parts, and an optional
  // "+" with a build number that becomes the fourth part (".0" without one): "1.2.3" is
  // 1.2.3.0 and "1.4.0+7" is 1.4.0.7.
  static std::optional<host::AgentVersion> TryParseVersion(std::string_view text);
};

class IFirmwareService {
 public:
  virtual ~IFirmwareService() = default;
  virtual boost::asio::awaitable<FirmwareReply> QueryAsync(UpdateSource source,
                                                           base::CancellationToken cancel) = 0;
};

// The query over the shared update client: 30 s for the whole exchange, a status of 200
// only, at most 64 KiB read into one buffer of 65537 bytes.
class FirmwareClient final : public IFirmwareService {
 public:
  static constexpr std::chrono::seconds kLimit{30};

  // A null client is an `ArgumentException` "http".
  explicit FirmwareClient(std::shared_ptr<UpdateHttp> http,
                          std::chrono::steady_clock::duration limit = kLimit);

  // Failure texts: "HTTP <status>", "an answer over 64 KiB", an error category of the client
  // ("ConnectionError", ...), "the connection broke", "no answer within 30 s". Argument
  // failures of the source and the caller's cancellation reach the caller.
  boost::asio::awaitable<FirmwareReply> QueryAsync(UpdateSource source,
                                                   base::CancellationToken cancel) override;

 private:
  std::shared_ptr<UpdateHttp> http_;
  std::chrono::steady_clock::duration limit_;
};

}  // namespace trd::daemon::update
