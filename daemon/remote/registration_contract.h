// What the daemon sends to the backend's registration API and how it reads the answer: the
// request body (`RegistrationRequest::Write`), the answer (`RegistrationAnswer::Parse`), the
// records that carry them, the reader of ICE server arrays that the relay's session requests
// use too (`IceServerList::Read`), and `FixedBufferWriter`, the writer over a caller's fixed
// array that keeps secret JSON out of growing buffers.
//
// Text forms (`LogText`) never show a token, a credential, a password or a device id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "base/json/strict_json.h"
#include "base/secret_bytes.h"
#include "daemon/host/agent_version.h"
#include "daemon/remote/remote_contract.h"

namespace trd::daemon::remote {

enum class AgentPlatform : int32_t { Windows = 0, MacOS = 1, Linux = 2 };
// "windows", "macos", "linux".
std::string_view WireName(AgentPlatform platform);

enum class ProcessorArchitecture { X64, Arm64, Other };

// The running system's version: major.minor, and a build number when it has one.
struct SystemVersion {
  int major = 0;
  int minor = 0;
  std::optional<int> build;
};

struct AgentInfo {
  std::string Version;
  AgentPlatform Platform = AgentPlatform::MacOS;
  std::optional<std::string> OsVersion;
  std::optional<std::string> Architecture;  // "x64", "arm64"

  static AgentInfo Of(const host::AgentVersion& version, AgentPlatform platform,
                      const SystemVersion& system, ProcessorArchitecture architecture);
};

struct AgentCapabilities {
  bool Desktop = false;
  bool Input = false;
  bool Clipboard = false;
  bool PrivilegedControl = false;
};

// One network interface as the network reader saw it.
struct InterfaceReading {
  std::vector<uint8_t> PhysicalAddress;
  bool Up = false;
};

// The MAC addresses sent at registration.
struct AgentNetwork {
  static constexpr std::size_t MaxMacAddresses = 64;
  std::vector<std::string> MacAddresses;

  // Usable addresses, once each (up if any interface with it is up), the up ones first, each
  // group in order of first appearance, at most 64. Every reading is looked at.
  static AgentNetwork From(std::span<const InterfaceReading> readings);
  // A hardware address a network card can have: 6 bytes, not all zero, the group bit clear,
  // not 02:00:00:00:00:00; as six lower-case hex pairs joined by ":".
  static std::optional<std::string> Mac(std::span<const uint8_t> address);
};
// "AgentNetwork { MacAddresses = <count> }".
std::string LogText(const AgentNetwork& network);

// The backend's token for this device. Held as a shared object: two holders of the same
// credential hold the same object, and its memory is wiped when the last one lets go.
class BearerCredential {
 public:
  explicit BearerCredential(std::string_view token) : token_(token) {}
  std::string_view Token() const { return token_.View(); }

 private:
  base::SecretText token_;
};
using BearerCredentialPtr = std::shared_ptr<const BearerCredential>;
// "BearerCredential { Token = (secret) }".
std::string LogText(const BearerCredential& credential);

struct IceServer {
  std::vector<std::string> Urls;
  std::optional<std::string> Username;
  std::optional<base::SecretText> Credential;
};
// "IceServer { Urls = [a, b], Username = (set)|none, Credential = (secret)|none }".
std::string LogText(const IceServer& server);

struct IceServerList {
  static constexpr std::size_t kMaxServers = 8;
  static constexpr std::size_t kMaxUrls = 8;
  static constexpr std::size_t kMaxUsername = 512;
  static constexpr std::size_t kMaxCredential = 4096;

  std::vector<IceServer> Servers;
  int Dropped = 0;  // entries left out, whole servers and single addresses alike

  // Reads a JSON array of ICE servers, keeping the usable ones (at most 8).
  static IceServerList Read(const base::json::JsonValue& array);
};

// A relay address as registration and the credential keep it: at most 2,048 characters, an
// absolute "wss" address that passes `RemoteContract::IsRelayUrl`; none otherwise.
std::optional<boost::urls::url> RelayAddressOf(std::optional<std::string_view> text);

struct RegisteredDevice {
  std::string DeviceId;
  std::optional<std::string> HostId;
  std::optional<std::string> SiteId;
  BearerCredentialPtr Token;
  std::optional<OffsetTime> IssuedAt;
  boost::urls::url Relay;
  std::vector<IceServer> IceServers;
  int IceServersDropped = 0;
  std::optional<bool> AccessKeyRequired;
};
// Counts, the relay's host and the issue time only.
std::string LogText(const RegisteredDevice& device);

enum class RegistrationAnswerKind { Registered = 0, Rejected = 1, Unavailable = 2, Invalid = 3 };
enum class RegistrationRejection {
  Malformed = 0,
  TokenNotRedeemable = 1,
  DeviceRevoked = 2,
  TooManyRequests = 3,
  WrongDevice = 4
};
std::string_view LogName(RegistrationRejection rejection);

struct RegistrationAnswer {
  static constexpr std::size_t kMaxBody = 65536;

  RegistrationAnswerKind Kind = RegistrationAnswerKind::Invalid;
  std::optional<RegisteredDevice> Device;  // Registered
  RegistrationRejection Rejection{};       // Rejected
  std::string Problem;                     // Unavailable and Invalid

  static RegistrationAnswer Parse(int status, std::span<const uint8_t> body);
};

// What the registration client hands back: the status (0 when none arrived), the body read,
// and a failure text when the exchange didn't complete.
struct RegistrationReply {
  int StatusCode = 0;
  base::SecretBytes Body;
  std::optional<std::string> Failure;

  bool Answered() const { return !Failure.has_value(); }
  static RegistrationReply Failed(std::string failure, int status_code);
};

// "What is being written is larger than its buffer."
class BufferTooSmallException : public std::runtime_error {
 public:
  BufferTooSmallException()
      : std::runtime_error("What is being written is larger than its buffer.") {}
};

// Writes into one caller-supplied array; never allocates.
class FixedBufferWriter {
 public:
  explicit FixedBufferWriter(std::span<uint8_t> buffer) : buffer_(buffer) {}

  // The whole unwritten rest, when it holds at least `size_hint` bytes; else
  // BufferTooSmallException.
  std::span<uint8_t> GetSpan(std::size_t size_hint = 0);
  // Counts `count` more bytes written; a negative count or one past the rest is an argument
  // error naming "count".
  void Advance(std::ptrdiff_t count);
  // Copies text in (GetSpan and Advance).
  void Append(std::string_view text);

  std::size_t WrittenCount() const { return written_; }
  std::span<const uint8_t> Written() const { return buffer_.first(written_); }

 private:
  std::span<uint8_t> buffer_;
  std::size_t written_ = 0;
};

struct RegistrationRequest {
  // The body: one JSON object without white space. The whole buffer is zeroed afterwards,
  // also when writing fails; the result is a copy of exactly the bytes written.
  static base::SecretBytes Write(std::string_view registration_token, const AgentInfo* agent,
                                 const std::optional<AgentCapabilities>& capabilities,
                                 const AgentNetwork* network,
                                 std::optional<bool> access_key_required,
                                 std::span<uint8_t> buffer);
};

}  // namespace trd::daemon::remote
