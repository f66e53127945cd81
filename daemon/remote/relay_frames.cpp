#include "daemon/remote/relay_frames.h"

#include <cmath>
#include <string>

#include "base/json/strict_json.h"
#include "daemon/host/interop/failure.h"
#include "daemon/remote/relay_access.h"
#include "daemon/remote/remote_contract.h"
#include "ipc/utf.h"

namespace trd::daemon::remote {

using base::json::JsonKind;
using base::json::JsonValue;
using host::interop::ArgumentException;
using host::interop::ArgumentOutOfRangeException;

namespace {

template <class E, std::size_t N>
std::string_view NameIn(const std::string_view (&names)[N], E value) {
  const auto i = static_cast<int64_t>(value);
  return i >= 0 && i < static_cast<int64_t>(N) ? names[i] : std::string_view();
}

constexpr std::string_view kDeclineWire[] = {"busy", "notReady", "blocked"};
constexpr std::string_view kDeclineNames[] = {"Busy", "NotReady", "Blocked"};
constexpr std::string_view kEndWire[] = {"localStop", "agentError", "accountChanged",
                                         "accessKeyRefused"};
constexpr std::string_view kEndNames[] = {"LocalStop", "AgentError", "AccountChanged",
                                          "AccessKeyRefused"};
constexpr std::string_view kByeWire[] = {"viewerLeft", "revoked", "expired"};
constexpr std::string_view kByeNames[] = {"ViewerLeft", "Revoked", "Expired"};
constexpr std::string_view kReadinessWire[] = {"ok",      "limited",  "error",
                                               "unknown", "updating", "blocked"};
constexpr std::string_view kReadinessNames[] = {"Ok",      "Limited",  "Error",
                                                "Unknown", "Updating", "Blocked"};
constexpr std::string_view kFrameKindNames[] = {"Message", "Ignored", "Rejected"};

// ---- reading ----

struct Reader {
  const JsonValue& root;

  std::optional<std::string_view> Text(std::string_view name) const {
    const JsonValue* v = root.Find(name);
    return v ? RemoteContract::StringOf(*v) : std::nullopt;
  }
};

struct Refusal {
  std::string problem;
};

using Read = std::variant<RelayInbound, Refusal>;

std::size_t Units(std::string_view text) { return trd::ipc::Utf16Length(text); }

Read ReadWelcome(const Reader& r) {
  std::optional<std::string_view> device = r.Text("deviceId");
  if (!RemoteContract::IsDeviceId(device)) return Refusal{"welcome: deviceId isn't a MAC address"};
  const JsonValue* beat = r.root.Find("heartbeatSeconds");
  std::optional<double> value = beat ? beat->Double() : std::nullopt;
  if (!value || !std::isfinite(*value) || *value < 1 || std::floor(*value) != *value) {
    return Refusal{"welcome: heartbeatSeconds isn't a whole number of at least 1"};
  }
  RelayWelcome w;
  w.DeviceId = std::string(*device);
  w.HeartbeatSeconds = *value > 3600 ? 3600 : static_cast<int32_t>(*value);
  return RelayInbound(std::move(w));
}

std::optional<AllowedOperations> OperationNamed(std::string_view name) {
  if (name == "view") return AllowedOperations::View;
  if (name == "control") return AllowedOperations::Control;
  if (name == "clipboard") return AllowedOperations::Clipboard;
  if (name == "ctrlAltDel") return AllowedOperations::CtrlAltDel;
  return std::nullopt;
}

Read ReadRequest(const Reader& r) {
  std::optional<std::string_view> session = r.Text("session");
  if (!RemoteContract::IsSessionId(session)) return Refusal{"request: no valid session"};
  const JsonValue* ops = r.root.Find("ops");
  if (!ops || !ops->IsArray() || ops->Items().empty()) {
    return Refusal{"request: ops isn't a non-empty array"};
  }
  AllowedOperations operations = AllowedOperations::None;
  for (const JsonValue& element : ops->Items()) {
    std::optional<std::string_view> name = RemoteContract::StringOf(element);
    std::optional<AllowedOperations> op = name ? OperationNamed(*name) : std::nullopt;
    if (!op) return Refusal{"request: an operation the contract doesn't name"};
    if (sessions::HasFlag(operations, *op)) return Refusal{"request: an operation twice"};
    operations = operations | *op;
  }
  const JsonValue* viewer = r.root.Find("viewer");
  if (!viewer || !viewer->IsObject()) return Refusal{"request: no viewer"};
  const Reader v{*viewer};
  std::optional<std::string_view> id = v.Text("id");
  if (!RemoteContract::IsOpaqueId(id)) return Refusal{"request: viewer.id isn't an ID"};

  RelayRequest request;
  request.SessionId = std::string(*session);
  request.ViewerId = std::string(*id);
  request.Operations = operations;
  std::optional<std::string_view> name = v.Text("name");
  if (RemoteContract::IsPlainText(name, 256)) request.Name = std::string(*name);
  request.Address = RemoteContract::IpAddressOf(v.Text("address"));
  const JsonValue* ice = r.root.Find("iceServers");
  if (ice && ice->IsArray()) {
    IceServerList list = IceServerList::Read(*ice);
    if (!list.Servers.empty()) request.IceServers = std::move(list.Servers);
  }
  return RelayInbound(std::move(request));
}

Read ReadAnswer(const Reader& r) {
  std::optional<std::string_view> session = r.Text("session");
  if (!RemoteContract::IsSessionId(session)) return Refusal{"answer: no valid session"};
  std::optional<std::string_view> sdp = r.Text("sdp");
  if (!sdp || sdp->empty() || Units(*sdp) > RelayOutbound::kMaxSdp) {
    return Refusal{"answer: sdp isn't 1 to 60000 characters"};
  }
  return RelayInbound(RelayAnswer{std::string(*session), std::string(*sdp)});
}

Read ReadCandidate(const Reader& r) {
  std::optional<std::string_view> session = r.Text("session");
  if (!RemoteContract::IsSessionId(session)) return Refusal{"candidate: no valid session"};
  std::optional<std::string_view> candidate = r.Text("candidate");
  if (!candidate || Units(*candidate) > RelayOutbound::kMaxCandidate) {
    return Refusal{"candidate: candidate isn't text of at most 2048 characters"};
  }
  std::optional<std::string_view> mid = r.Text("mid");
  if (!mid || Units(*mid) > RelayOutbound::kMaxMid) {
    return Refusal{"candidate: mid isn't text of at most 64 characters"};
  }
  return RelayInbound(
      RelayCandidate{std::string(*session), std::string(*candidate), std::string(*mid)});
}

Read ReadBye(const Reader& r) {
  std::optional<std::string_view> session = r.Text("session");
  if (!RemoteContract::IsSessionId(session)) return Refusal{"bye: no valid session"};
  std::optional<std::string_view> reason = r.Text("reason");
  for (int i = 0; i < 3; ++i) {
    if (reason && *reason == kByeWire[i]) {
      return RelayInbound(RelayBye{std::string(*session), static_cast<RelayByeReason>(i)});
    }
  }
  return Refusal{"bye: a reason the contract doesn't name"};
}

Read ReadDisconnect(const Reader& r) {
  std::optional<std::string_view> reason = r.Text("reason");
  if (reason && *reason == "removed") return RelayInbound(RelayDisconnect{});
  return Refusal{"disconnect: a reason the contract doesn't name"};
}

Read ReadUninstall(const Reader&) { return RelayInbound(RelayUninstall{}); }

RelayFrame Rejected(std::string problem) {
  RelayFrame f;
  f.Kind = RelayFrameKind::Rejected;
  f.Problem = std::move(problem);
  return f;
}

// ---- writing ----

class FrameWriter {
 public:
  FrameWriter(std::string_view type, std::optional<std::string_view> session) : type_(type) {
    out_ = "{\"type\":";
    RelayOutbound::AppendString(out_, type);
    if (session) Member("session", *session);
  }
  void Member(std::string_view name, std::string_view text) {
    Name(name);
    RelayOutbound::AppendString(out_, text);
  }
  void Number(std::string_view name, int64_t value) {
    Name(name);
    out_ += std::to_string(value);
  }
  std::vector<uint8_t> Finish() {
    out_ += '}';
    if (out_.size() > kRelayFrameLimit) {
      throw ArgumentException("The " + type_ + " message is over 64 KiB once written.", "fields");
    }
    return std::vector<uint8_t>(out_.begin(), out_.end());
  }

 private:
  void Name(std::string_view name) {
    out_ += ',';
    RelayOutbound::AppendString(out_, name);
    out_ += ':';
  }
  std::string type_;
  std::string out_;
};

void CheckSession(std::string_view session_id) {
  if (!RemoteContract::IsSessionId(session_id)) {
    throw ArgumentException("Not a session ID the relay gave.", "sessionId");
  }
}

bool IsCode(std::string_view text) {
  if (text.empty() || text.size() > RelayOutbound::kMaxDetail) return false;
  for (char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

// ---- names ----

std::string_view WireName(RelayDeclineReason r) { return NameIn(kDeclineWire, r); }
std::string_view WireName(RelayEndReason r) { return NameIn(kEndWire, r); }
std::string_view WireName(RelayByeReason r) { return NameIn(kByeWire, r); }
std::string_view WireName(RelayReadiness s) { return NameIn(kReadinessWire, s); }
std::string_view LogName(RelayDeclineReason r) { return NameIn(kDeclineNames, r); }
std::string_view LogName(RelayEndReason r) { return NameIn(kEndNames, r); }
std::string_view LogName(RelayByeReason r) { return NameIn(kByeNames, r); }
std::string_view LogName(RelayDisconnectReason r) {
  return r == RelayDisconnectReason::Removed ? "Removed" : "";
}
std::string_view LogName(RelayReadiness s) { return NameIn(kReadinessNames, s); }
std::string_view LogName(RelayFrameKind k) { return NameIn(kFrameKindNames, k); }

std::string_view WireName(AllowedOperations operation) {
  switch (operation) {
    case AllowedOperations::View:
      return "view";
    case AllowedOperations::Control:
      return "control";
    case AllowedOperations::Clipboard:
      return "clipboard";
    case AllowedOperations::CtrlAltDel:
      return "ctrlAltDel";
    default:
      throw ArgumentOutOfRangeException("one operation, not a combination", "operation");
  }
}

RelayReadinessReport RelayReadinessReport::Blocked(std::chrono::nanoseconds remaining) {
  return {std::nullopt, RelayReadiness::Blocked, std::nullopt,
          RemoteContract::RetryAfterSeconds(remaining)};
}

bool operator==(const RelayRequest& a, const RelayRequest& b) {
  return a.SessionId == b.SessionId && a.ViewerId == b.ViewerId && a.Name == b.Name &&
         a.Address == b.Address && a.IceServers == b.IceServers && a.Operations == b.Operations;
}

// ---- text forms ----

std::string LogText(const RelayWelcome& m) {
  return "RelayWelcome { HeartbeatSeconds = " + std::to_string(m.HeartbeatSeconds) + " }";
}
std::string LogText(const RelayRequest& m) {
  return "RelayRequest { SessionId = " + m.SessionId +
         ", Operations = " + sessions::LogText(m.Operations) + ", ViewerId = " + m.ViewerId +
         ", IceServers = " +
         (m.IceServers ? std::to_string(m.IceServers->size()) : std::string("the connection's")) +
         " }";
}
std::string LogText(const RelayAnswer& m) {
  return "RelayAnswer { SessionId = " + m.SessionId + ", Sdp = (" + std::to_string(Units(m.Sdp)) +
         " characters) }";
}
std::string LogText(const RelayCandidate& m) {
  return "RelayCandidate { SessionId = " + m.SessionId + ", Candidate = (" +
         std::to_string(Units(m.Candidate)) + " characters), Mid = " + m.Mid + " }";
}
std::string LogText(const RelayBye& m) {
  return "RelayBye { SessionId = " + m.SessionId + ", Reason = " + std::string(LogName(m.Reason)) +
         " }";
}
std::string LogText(const RelayDisconnect& m) {
  return "RelayDisconnect { Reason = " + std::string(LogName(m.Reason)) + " }";
}
std::string LogText(const RelayUninstall&) { return "RelayUninstall { }"; }
std::string LogText(const RelayInbound& m) {
  return std::visit([](const auto& v) { return LogText(v); }, m);
}

std::string_view TypeName(const RelayInbound& m) {
  static constexpr std::string_view kNames[] = {"RelayWelcome",   "RelayRequest", "RelayAnswer",
                                                "RelayCandidate", "RelayBye",     "RelayDisconnect",
                                                "RelayUninstall"};
  return kNames[m.index()];
}

std::string LogText(const RelayFrame& f) {
  auto opt = [](const std::optional<std::string>& s) { return s ? *s : std::string(); };
  return "RelayFrame { Kind = " + std::string(LogName(f.Kind)) +
         ", Message = " + (f.Message ? LogText(*f.Message) : std::string()) +
         ", Problem = " + opt(f.Problem) + ", Type = " + opt(f.Type) +
         ", SessionId = " + opt(f.SessionId) + " }";
}

// ---- Parse ----

RelayFrame RelayFrame::Parse(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Rejected("empty");
  if (bytes.size() > kRelayFrameLimit) return Rejected("over 64 KiB");
  // The document lives only within this call.
  std::optional<JsonValue> document =
      base::json::ParseStrictJson(bytes, RemoteContract::kDocumentOptions);
  if (!document) return Rejected("not JSON, or a property twice");
  if (!document->IsObject()) return Rejected("not an object");
  const Reader root{*document};
  std::optional<std::string_view> type = root.Text("type");
  if (!type) return Rejected("no type");

  using ReadFn = Read (*)(const Reader&);
  static constexpr std::pair<std::string_view, ReadFn> kReaders[] = {
      {"welcome", ReadWelcome},     {"request", ReadRequest}, {"answer", ReadAnswer},
      {"candidate", ReadCandidate}, {"bye", ReadBye},         {"disconnect", ReadDisconnect},
      {"uninstall", ReadUninstall}};
  for (const auto& [name, read] : kReaders) {
    if (*type != name) continue;
    Read result = read(root);
    RelayFrame f;
    if (auto* message = std::get_if<RelayInbound>(&result)) {
      f.Kind = RelayFrameKind::Message;
      f.Message = std::move(*message);
      return f;
    }
    f = Rejected(std::move(std::get<Refusal>(result).problem));
    f.Type = std::string(*type);
    std::optional<std::string_view> session = root.Text("session");
    if (RemoteContract::IsSessionId(session)) f.SessionId = std::string(*session);
    return f;
  }
  RelayFrame ignored;
  ignored.Kind = RelayFrameKind::Ignored;
  ignored.Problem = "unknown type";
  return ignored;
}

// ---- writers ----

void RelayOutbound::AppendString(std::string& out, std::string_view text) {
  ipc::AppendConservativeJsonString(out, text);
}

std::vector<uint8_t> RelayOutbound::Ready(std::string_view session_id) {
  CheckSession(session_id);
  return FrameWriter("ready", session_id).Finish();
}

std::vector<uint8_t> RelayOutbound::Declined(std::string_view session_id, RelayDeclineReason reason,
                                             std::optional<std::chrono::nanoseconds> retry) {
  CheckSession(session_id);
  if (WireName(reason).empty()) throw ArgumentOutOfRangeException("reason");
  if (retry && reason != RelayDeclineReason::Blocked) {
    throw ArgumentException("A time to retry goes with blocked only.", "blockLeft");
  }
  FrameWriter w("declined", session_id);
  w.Member("reason", WireName(reason));
  if (retry) w.Number("retryAfter", RemoteContract::RetryAfterSeconds(*retry));
  return w.Finish();
}

std::vector<uint8_t> RelayOutbound::Offer(std::string_view session_id,
                                          std::optional<std::string_view> sdp) {
  CheckSession(session_id);
  if (!sdp) throw ArgumentException("sdp");
  if (sdp->empty() || Units(*sdp) > kMaxSdp) {
    throw ArgumentException("A session description is 1 to 60000 characters.", "sdp");
  }
  FrameWriter w("offer", session_id);
  w.Member("sdp", *sdp);
  return w.Finish();
}

std::vector<uint8_t> RelayOutbound::Candidate(std::string_view session_id,
                                              std::optional<std::string_view> candidate,
                                              std::optional<std::string_view> mid) {
  CheckSession(session_id);
  if (!candidate) throw ArgumentException("candidate");
  if (!mid) throw ArgumentException("mid");
  if (Units(*candidate) > kMaxCandidate) {
    throw ArgumentException("A candidate is at most 2048 characters.", "candidate");
  }
  if (Units(*mid) > kMaxMid) throw ArgumentException("A media ID is at most 64 characters.", "mid");
  FrameWriter w("candidate", session_id);
  w.Member("candidate", *candidate);
  w.Member("mid", *mid);
  return w.Finish();
}

std::vector<uint8_t> RelayOutbound::Ended(std::string_view session_id, RelayEndReason reason) {
  CheckSession(session_id);
  if (WireName(reason).empty()) throw ArgumentOutOfRangeException("reason");
  FrameWriter w("ended", session_id);
  w.Member("reason", WireName(reason));
  return w.Finish();
}

std::vector<uint8_t> RelayOutbound::Status(const RelayReadinessReport& report) {
  if (WireName(report.State).empty()) throw ArgumentOutOfRangeException("state");
  const bool limited_or_error =
      report.State == RelayReadiness::Limited || report.State == RelayReadiness::Error;
  if (report.Detail && (!IsCode(*report.Detail) || !limited_or_error)) {
    throw ArgumentException(
        "A status detail is a code of 1 to 256 ASCII letters and digits, with limited or error "
        "only.",
        "report");
  }
  if (report.Version.has_value() != (report.State == RelayReadiness::Updating)) {
    throw ArgumentException("A version goes with updating, and updating has one.", "report");
  }
  const bool blocked = report.State == RelayReadiness::Blocked;
  if (report.RetryAfter.has_value() != blocked ||
      (report.RetryAfter && (*report.RetryAfter < 1 || *report.RetryAfter > 300))) {
    throw ArgumentException(
        "A time to retry goes with blocked, 1 to 300 seconds, and blocked has one.", "report");
  }
  FrameWriter w("status", std::nullopt);
  w.Member("state", WireName(report.State));
  if (report.Detail) w.Member("detail", *report.Detail);
  if (report.Version) w.Member("version", report.Version->ToString());
  if (report.RetryAfter) w.Number("retryAfter", *report.RetryAfter);
  return w.Finish();
}

}  // namespace trd::daemon::remote
