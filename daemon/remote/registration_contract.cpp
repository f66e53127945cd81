#include "daemon/remote/registration_contract.h"

#include <algorithm>
#include <cstring>

#include <boost/url/parse.hpp>

#include "daemon/host/interop/failure.h"

namespace trd::daemon::remote {

using base::json::JsonValue;
using host::interop::ArgumentException;

std::string_view WireName(AgentPlatform platform) {
  switch (platform) {
    case AgentPlatform::Windows:
      return "windows";
    case AgentPlatform::MacOS:
      return "macos";
    case AgentPlatform::Linux:
      return "linux";
  }
  throw host::interop::ArgumentOutOfRangeException("platform");
}

AgentInfo AgentInfo::Of(const host::AgentVersion& version, AgentPlatform platform,
                        const SystemVersion& system, ProcessorArchitecture architecture) {
  AgentInfo info;
  info.Version = version.ToString();
  info.Platform = platform;
  std::string os = std::to_string(system.major) + "." + std::to_string(system.minor);
  if (system.build.has_value()) os += "." + std::to_string(*system.build);
  info.OsVersion = os;
  switch (architecture) {
    case ProcessorArchitecture::X64:
      info.Architecture = "x64";
      break;
    case ProcessorArchitecture::Arm64:
      info.Architecture = "arm64";
      break;
    case ProcessorArchitecture::Other:
      break;
  }
  return info;
}

// ---- network ----

std::optional<std::string> AgentNetwork::Mac(std::span<const uint8_t> address) {
  if (address.size() != 6) return std::nullopt;
  if (std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; })) {
    return std::nullopt;
  }
  if (address[0] & 1) return std::nullopt;
  static constexpr uint8_t kPlaceholder[] = {2, 0, 0, 0, 0, 0};
  if (std::equal(address.begin(), address.end(), kPlaceholder)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < 6; ++i) {
    if (i) text += ':';
    text += kHex[address[i] >> 4];
    text += kHex[address[i] & 0xF];
  }
  return text;
}

AgentNetwork AgentNetwork::From(std::span<const InterfaceReading> readings) {
  struct Seen {
    std::string mac;
    bool up;
  };
  std::vector<Seen> seen;
  for (const InterfaceReading& r : readings) {
    std::optional<std::string> mac = Mac(r.PhysicalAddress);
    if (!mac) continue;
    auto it = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.mac == *mac; });
    if (it == seen.end()) {
      seen.push_back({*mac, r.Up});
    } else {
      it->up = it->up || r.Up;
    }
  }
  std::stable_partition(seen.begin(), seen.end(), [](const Seen& s) { return s.up; });
  AgentNetwork network;
  for (const Seen& s : seen) {
    if (network.MacAddresses.size() == MaxMacAddresses) break;
    network.MacAddresses.push_back(s.mac);
  }
  return network;
}

std::string LogText(const AgentNetwork& network) {
  return "AgentNetwork { MacAddresses = " + std::to_string(network.MacAddresses.size()) + " }";
}

std::string LogText(const BearerCredential&) { return "BearerCredential { Token = (secret) }"; }

std::string LogText(const IceServer& server) {
  std::string text = "IceServer { Urls = [";
  for (std::size_t i = 0; i < server.Urls.size(); ++i) {
    if (i) text += ", ";
    text += server.Urls[i];
  }
  text += "], Username = ";
  text += server.Username ? "(set)" : "none";
  text += ", Credential = ";
  text += server.Credential ? "(secret)" : "none";
  return text + " }";
}

// ---- ICE servers ----

namespace {

// One server, or none when it can't be used; addresses left out are counted.
std::optional<IceServer> ReadServer(const JsonValue& element, int& dropped) {
  if (!element.IsObject()) return std::nullopt;
  const JsonValue* urls = element.Find("urls");
  if (urls == nullptr || !urls->IsArray()) return std::nullopt;
  IceServer server;
  for (const JsonValue& u : urls->Items()) {
    const auto text = RemoteContract::StringOf(u);
    if (server.Urls.size() < IceServerList::kMaxUrls && text && RemoteContract::IsIceUrl(*text)) {
      server.Urls.emplace_back(*text);
    } else {
      ++dropped;
    }
  }
  if (server.Urls.empty()) return std::nullopt;
  if (const JsonValue* user = element.Find("username"); user != nullptr && !user->IsNull()) {
    const auto text = RemoteContract::StringOf(*user);
    if (!RemoteContract::IsHeaderToken(text, IceServerList::kMaxUsername)) return std::nullopt;
    server.Username = std::string(*text);
  }
  if (const JsonValue* secret = element.Find("credential");
      secret != nullptr && !secret->IsNull()) {
    const auto text = RemoteContract::StringOf(*secret);
    if (!RemoteContract::IsHeaderToken(text, IceServerList::kMaxCredential)) return std::nullopt;
    server.Credential = base::SecretText(*text);
  }
  return server;
}

}  // namespace

IceServerList IceServerList::Read(const JsonValue& array) {
  IceServerList list;
  for (const JsonValue& element : array.Items()) {
    if (list.Servers.size() == kMaxServers) {
      ++list.Dropped;
      continue;
    }
    std::optional<IceServer> server = ReadServer(element, list.Dropped);
    if (server) {
      list.Servers.push_back(std::move(*server));
    } else {
      ++list.Dropped;
    }
  }
  return list;
}

// ---- the answer ----

std::string_view LogName(RegistrationRejection rejection) {
  switch (rejection) {
    case RegistrationRejection::Malformed:
      return "Malformed";
    case RegistrationRejection::TokenNotRedeemable:
      return "TokenNotRedeemable";
    case RegistrationRejection::DeviceRevoked:
      return "DeviceRevoked";
    case RegistrationRejection::TooManyRequests:
      return "TooManyRequests";
    case RegistrationRejection::WrongDevice:
      return "WrongDevice";
  }
  return "Unknown";
}

std::string LogText(const RegisteredDevice& device) {
  std::string text = "RegisteredDevice { IssuedAt = ";
  text += device.IssuedAt ? device.IssuedAt->RoundTrip() : "none";
  text += ", Relay = " + HostOf(device.Relay);
  text += ", IceServers = " + std::to_string(device.IceServers.size());
  text += ", IceServersDropped = " + std::to_string(device.IceServersDropped);
  text += ", AccessKeyRequired = ";
  text += !device.AccessKeyRequired ? "none" : *device.AccessKeyRequired ? "true" : "false";
  return text + " }";
}

namespace {

constexpr std::size_t kMaxToken = 4096;
constexpr std::size_t kMaxRelayUrl = 2048;

RegistrationAnswer Invalid(std::string problem) {
  RegistrationAnswer a;
  a.Kind = RegistrationAnswerKind::Invalid;
  a.Problem = std::move(problem);
  return a;
}

RegistrationAnswer Unavailable(int status, std::string_view text) {
  RegistrationAnswer a;
  a.Kind = RegistrationAnswerKind::Unavailable;
  a.Problem = "HTTP " + std::to_string(status) + ": " + std::string(text);
  return a;
}

}  // namespace

std::optional<boost::urls::url> RelayAddressOf(std::optional<std::string_view> text) {
  if (!text || text->size() > kMaxRelayUrl) return std::nullopt;
  auto parsed = ParseAbsoluteAddress(*text);
  if (!parsed || !RemoteContract::IsRelayUrl(*parsed, false)) return std::nullopt;
  return boost::urls::url(*parsed);
}

namespace {

RegistrationAnswer ReadDevice(const JsonValue& root) {
  RegisteredDevice device;
  const JsonValue* id = root.Find("deviceId");
  const auto id_text = id ? RemoteContract::StringOf(*id) : std::nullopt;
  if (!RemoteContract::IsDeviceId(id_text)) return Invalid("deviceId isn't a MAC address");
  device.DeviceId = std::string(*id_text);

  const JsonValue* credential = root.Find("credential");
  if (credential == nullptr || !credential->IsObject()) return Invalid("no credential");
  const JsonValue* type = credential->Find("type");
  if (type == nullptr || RemoteContract::StringOf(*type) != "bearer") {
    return Invalid("credential.type isn't bearer");
  }
  const JsonValue* token = credential->Find("token");
  const auto token_text = token ? RemoteContract::StringOf(*token) : std::nullopt;
  if (!RemoteContract::IsHeaderToken(token_text, kMaxToken)) {
    return Invalid("credential.token isn't visible ASCII of at most 4096 characters");
  }
  device.Token = std::make_shared<const BearerCredential>(*token_text);

  const JsonValue* relay = root.Find("relay");
  const JsonValue* relay_url = relay && relay->IsObject() ? relay->Find("url") : nullptr;
  const auto url_text = relay_url ? RemoteContract::StringOf(*relay_url) : std::nullopt;
  std::optional<boost::urls::url> relay_address = RelayAddressOf(url_text);
  if (!relay_address) return Invalid("relay.url isn't a relay address the agent may use");
  device.Relay = std::move(*relay_address);

  for (auto [name, field] : {std::pair{"hostId", &device.HostId}, {"siteId", &device.SiteId}}) {
    if (const JsonValue* v = root.Find(name)) {
      const auto text = RemoteContract::StringOf(*v);
      if (RemoteContract::IsOpaqueId(text)) *field = std::string(*text);
    }
  }
  if (const JsonValue* issued = credential->Find("issuedAt")) {
    device.IssuedAt = RemoteContract::TryTime(RemoteContract::StringOf(*issued));
  }
  if (const JsonValue* ice = root.Find("iceServers")) {
    if (ice->IsArray()) {
      IceServerList list = IceServerList::Read(*ice);
      device.IceServers = std::move(list.Servers);
      device.IceServersDropped = list.Dropped;
    } else {
      device.IceServersDropped = 1;
    }
  }
  if (const JsonValue* required = root.Find("accessKeyRequired")) {
    device.AccessKeyRequired = required->Bool();
  }
  RegistrationAnswer a;
  a.Kind = RegistrationAnswerKind::Registered;
  a.Device = std::move(device);
  return a;
}

}  // namespace

RegistrationAnswer RegistrationAnswer::Parse(int status, std::span<const uint8_t> body) {
  const bool created = status == 201;
  if ((status >= 500 && status <= 599) || status == 408 || status == 425) {
    return Unavailable(status, "no answer");
  }
  if (!created && !(status >= 400 && status <= 499)) {
    return Unavailable(status, "a status the contract doesn't give");
  }
  if (body.size() > kMaxBody) {
    return created ? Invalid("over 64 KiB") : Unavailable(status, "a body over 64 KiB");
  }
  std::optional<JsonValue> root =
      base::json::ParseStrictJson(body, RemoteContract::kDocumentOptions);
  if (!root) return created ? Invalid("not JSON") : Unavailable(status, "a body that isn't JSON");
  if (!root->IsObject()) {
    return created ? Invalid("not an object") : Unavailable(status, "a body that isn't an error");
  }
  if (created) return ReadDevice(*root);
  static constexpr std::pair<std::string_view, RegistrationRejection> kErrors[] = {
      {"malformed", RegistrationRejection::Malformed},
      {"tokenNotRedeemable", RegistrationRejection::TokenNotRedeemable},
      {"deviceRevoked", RegistrationRejection::DeviceRevoked},
      {"tooManyRequests", RegistrationRejection::TooManyRequests},
      {"wrongDevice", RegistrationRejection::WrongDevice}};
  if (const JsonValue* error = root->Find("error")) {
    if (const auto code = RemoteContract::StringOf(*error)) {
      for (const auto& [name, rejection] : kErrors) {
        if (*code == name) {
          RegistrationAnswer a;
          a.Kind = RegistrationAnswerKind::Rejected;
          a.Rejection = rejection;
          return a;
        }
      }
    }
  }
  return Unavailable(status, "no error code the agent knows");
}

RegistrationReply RegistrationReply::Failed(std::string failure, int status_code) {
  RegistrationReply reply;
  reply.StatusCode = status_code;
  reply.Failure = std::move(failure);
  return reply;
}

// ---- the request ----

std::span<uint8_t> FixedBufferWriter::GetSpan(std::size_t size_hint) {
  std::span<uint8_t> rest = buffer_.subspan(written_);
  if (rest.size() < size_hint) throw BufferTooSmallException();
  return rest;
}

void FixedBufferWriter::Advance(std::ptrdiff_t count) {
  if (count < 0 || static_cast<std::size_t>(count) > buffer_.size() - written_) {
    throw ArgumentException("count");
  }
  written_ += static_cast<std::size_t>(count);
}

void FixedBufferWriter::Append(std::string_view text) {
  if (text.empty()) return;
  std::span<uint8_t> rest = GetSpan(text.size());
  std::memcpy(rest.data(), text.data(), text.size());
  Advance(static_cast<std::ptrdiff_t>(text.size()));
}

namespace {

bool IsVersion(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool IsArchitecture(std::string_view text) {
  if (text.empty() || text.size() > 16) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

base::SecretBytes RegistrationRequest::Write(std::string_view registration_token,
                                             const AgentInfo* agent,
                                             const std::optional<AgentCapabilities>& capabilities,
                                             const AgentNetwork* network,
                                             std::optional<bool> access_key_required,
                                             std::span<uint8_t> buffer) {
  // Zeroes the whole buffer on every way out.
  struct Wipe {
    std::span<uint8_t> b;
    ~Wipe() { base::SecureZero(b); }
  } wipe{buffer};
  if (agent == nullptr) throw ArgumentException("agent");
  if (buffer.data() == nullptr) throw ArgumentException("buffer");
  if (!RemoteContract::IsRegistrationToken(registration_token)) {
    throw ArgumentException("A registration token is 43 characters of [A-Za-z0-9_-].",
                            "registrationToken");
  }
  if (!IsVersion(agent->Version) || (agent->OsVersion && !IsVersion(*agent->OsVersion))) {
    throw ArgumentException("A version is digits and dots, at most 32 characters.", "agent");
  }
  if (agent->Architecture && !IsArchitecture(*agent->Architecture)) {
    throw ArgumentException("An architecture is a short name, such as x64 or arm64.", "agent");
  }
  if (network != nullptr &&
      (network->MacAddresses.size() > AgentNetwork::MaxMacAddresses ||
       !std::all_of(network->MacAddresses.begin(), network->MacAddresses.end(),
                    [](const std::string& m) { return RemoteContract::IsDeviceId(m); }))) {
    throw ArgumentException(
        "At most AgentNetwork.MaxMacAddresses MAC addresses, each as the device ID is written.",
        "network");
  }

  FixedBufferWriter w(buffer);
  using base::json::WriteJsonString;
  w.Append("{\"registrationToken\":");
  WriteJsonString(w, registration_token);
  w.Append(",\"agent\":{\"version\":");
  WriteJsonString(w, agent->Version);
  w.Append(",\"platform\":");
  WriteJsonString(w, WireName(agent->Platform));
  if (agent->OsVersion) {
    w.Append(",\"osVersion\":");
    WriteJsonString(w, *agent->OsVersion);
  }
  if (agent->Architecture) {
    w.Append(",\"arch\":");
    WriteJsonString(w, *agent->Architecture);
  }
  w.Append("}");
  if (capabilities) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    w.Append(",\"capabilities\":{\"desktop\":");
    w.Append(flag(capabilities->Desktop));
    w.Append(",\"input\":");
    w.Append(flag(capabilities->Input));
    w.Append(",\"clipboard\":");
    w.Append(flag(capabilities->Clipboard));
    w.Append(",\"privilegedControl\":");
    w.Append(flag(capabilities->PrivilegedControl));
    w.Append("}");
  }
  if (network != nullptr && !network->MacAddresses.empty()) {
    w.Append(",\"macAddresses\":[");
    for (std::size_t i = 0; i < network->MacAddresses.size(); ++i) {
      if (i) w.Append(",");
      WriteJsonString(w, network->MacAddresses[i]);
    }
    w.Append("]");
  }
  if (access_key_required) {
    w.Append(",\"accessKeyRequired\":");
    w.Append(*access_key_required ? "true" : "false");
  }
  w.Append("}");
  return base::SecretBytes(w.Written());
}

}  // namespace trd::daemon::remote
