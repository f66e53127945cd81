#include "daemon/sessions/in_session_protocol.h"

#include <fmt/format.h>

#include <cmath>

#include "base/json/strict_json.h"
#include "daemon/sessions/argument_errors.h"
#include "daemon/sessions/key_codes.h"
#include "ipc/shared_limits.h"
#include "ipc/utf.h"

namespace trd::daemon::sessions {

using base::json::JsonValue;
using tovanremotedesktop::ipc::v1::ServiceToHelper;
using trd::ipc::InputLimits;
using trd::ipc::VideoSettingsLimits;

std::string_view InSessionProtocol::Label(InSessionChannel channel) {
  switch (channel) {
    case InSessionChannel::Control:
      return "control";
    case InSessionChannel::Input:
      return "input";
    case InSessionChannel::Clipboard:
      return "clipboard";
  }
  throw ArgumentOutOfRangeError("channel", "Not a channel of this protocol.");
}

// ---- writing ----

namespace {

// A compact JSON object writer: members in the order written, no whitespace.
class JsonWriter {
 public:
  explicit JsonWriter(std::string_view type) {
    out_.reserve(128);
    out_ += "{\"type\":";
    String(type);
  }
  JsonWriter& Member(std::string_view name) {
    out_ += ',';
    String(name);
    out_ += ':';
    return *this;
  }
  JsonWriter& Int(int64_t value) {
    out_ += std::to_string(value);
    return *this;
  }
  JsonWriter& Bool(bool value) {
    out_ += value ? "true" : "false";
    return *this;
  }
  JsonWriter& String(std::string_view text) {
    base::json::AppendJsonString(out_, text);
    return *this;
  }
  JsonWriter& Raw(std::string_view text) {
    out_ += text;
    return *this;
  }
  std::string Finish() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  std::string out_;
};

constexpr std::string_view kCtrlAltDelNames[] = {"",         "unavailable", "shown", "unobservable",
                                                 "noEffect", "busy",        "notNow"};
constexpr std::string_view kClipboardNames[] = {"sent", "notAllowed", "notNow", "tooLarge"};
constexpr const char* kNotAnOutcome = "Not an outcome the viewer is told.";

}  // namespace

void AgentMessages::CheckId(int64_t id) {
  if (id < 1 || id > kMaxId) throw ArgumentOutOfRangeError("id");
}

std::string_view AgentMessages::Name(SessionEndNotice notice) {
  static constexpr std::string_view kNames[] = {
      "localStop", "localClose", "update", "revoked", "serviceStopping", "relayLost", "error"};
  const auto i = static_cast<int32_t>(notice);
  if (i < 0 || i >= int32_t(std::size(kNames))) {
    throw ArgumentOutOfRangeError("reason", "Not a reason the viewer is told.");
  }
  return kNames[i];
}

std::string AgentMessages::Hello(AllowedOperations operations, bool ctrl_alt_del_available,
                                 const std::optional<std::string>& agent_version) {
  if (!agent_version.has_value()) throw ArgumentError("agentVersion");
  JsonWriter w("hello");
  w.Member("protocol").Int(InSessionProtocol::kProtocolVersion);
  w.Member("agentVersion").String(*agent_version);
  w.Member("operations").Raw("[");
  bool first = true;
  for (auto name : OperationWireNames(operations)) {
    if (!first) w.Raw(",");
    first = false;
    w.String(name);
  }
  w.Raw("]");
  w.Member("ctrlAltDel").String(ctrl_alt_del_available ? "available" : "blockedByPolicy");
  return w.Finish();
}

std::string AgentMessages::VideoTarget(uint32_t bitrate, uint32_t frame_rate) {
  JsonWriter w("videoTarget");
  w.Member("bitrate").Int(bitrate);
  w.Member("frameRate").Int(frame_rate);
  return w.Finish();
}

std::string AgentMessages::DesktopSwitching(ConsoleOwnerKind to, int seconds) {
  if (seconds < 1 || seconds > 60) throw ArgumentOutOfRangeError("seconds");
  JsonWriter w("desktopSwitching");
  w.Member("to").String(to == ConsoleOwnerKind::Nobody     ? "loginWindow"
                        : to == ConsoleOwnerKind::SignedIn ? "account"
                                                           : "unknown");
  w.Member("seconds").Int(seconds);
  return w.Finish();
}

std::string AgentMessages::DesktopSwitched() { return JsonWriter("desktopSwitched").Finish(); }

std::string AgentMessages::SessionEnded(SessionEndNotice notice, bool blocked,
                                        std::chrono::nanoseconds time_left) {
  const std::string_view name = Name(notice);
  if (blocked && (notice != SessionEndNotice::LocalStop || time_left.count() <= 0)) {
    throw ArgumentError("blocked", "Only a local Stop's block, still ahead, is told.");
  }
  JsonWriter w("sessionEnded");
  w.Member("reason").String(name);
  if (blocked) {
    const int64_t seconds = (time_left.count() + 999'999'999) / 1'000'000'000;
    w.Member("blockedSeconds").Int(seconds);
  }
  return w.Finish();
}

std::string AgentMessages::CtrlAltDelResult(CtrlAltDelOutcome outcome) {
  const auto i = static_cast<int32_t>(outcome);
  if (i < 1 || i > 6) throw ArgumentOutOfRangeError("outcome", kNotAnOutcome);
  return CtrlAltDelResult(kCtrlAltDelNames[i]);
}

std::string AgentMessages::CtrlAltDelResult(std::string_view outcome_text) {
  bool known = outcome_text == "notAllowed";
  for (int i = 1; i <= 6; ++i) known = known || outcome_text == kCtrlAltDelNames[i];
  if (!known) throw ArgumentOutOfRangeError("outcome", kNotAnOutcome);
  JsonWriter w("ctrlAltDelResult");
  w.Member("outcome").String(outcome_text);
  return w.Finish();
}

std::string AgentMessages::ClipboardText(const ClipboardPart& part) {
  CheckId(part.Id);
  if (part.Part < 0) throw ArgumentOutOfRangeError("part.Part");
  if (trd::ipc::Utf16Length(part.Text) > kMaxPartUnits) {
    throw ArgumentError("part",
                        fmt::format("A part is at most {} UTF-16 code units.", kMaxPartUnits));
  }
  JsonWriter w("clipboardText");
  w.Member("id").Int(part.Id);
  w.Member("part").Int(part.Part);
  w.Member("last").Bool(part.Last);
  w.Member("text").String(part.Text);
  return w.Finish();
}

std::string AgentMessages::ClipboardResult(int64_t id, ClipboardOutcome outcome) {
  CheckId(id);
  const auto i = static_cast<int32_t>(outcome);
  if (i < 0 || i > 3) throw ArgumentOutOfRangeError("outcome", kNotAnOutcome);
  JsonWriter w("clipboardResult");
  w.Member("id").Int(id);
  w.Member("outcome").String(kClipboardNames[i]);
  return w.Finish();
}

// ---- reading ----

bool ViewerInput::operator==(const ViewerInput& other) const {
  if (Messages.size() != other.Messages.size()) return false;
  for (size_t i = 0; i < Messages.size(); ++i) {
    if (Messages[i].SerializeAsString() != other.Messages[i].SerializeAsString()) return false;
  }
  return true;
}

std::string DescribeDrop(ViewerMessageDrop drop) {
  static constexpr std::string_view kNames[] = {
      "binary", "too large", "malformed", "of an unknown type", "invalid", "not allowed"};
  const auto i = static_cast<int32_t>(drop);
  if (i < 0 || i >= int32_t(std::size(kNames))) return std::to_string(i);
  return std::string(kNames[i]);
}

namespace {

// Member readers: none when the member is missing, of the wrong kind or out of
// bounds.
std::optional<int64_t> ReadInt(const JsonValue& o, std::string_view key, int64_t lo, int64_t hi) {
  const JsonValue* v = o.Find(key);
  // Only a number written without fraction or exponent that fits int64 reads
  // as int64; larger ones read as uint64 or double.
  const std::optional<int64_t> read = v == nullptr ? std::nullopt : v->Int64();
  if (!read.has_value()) return std::nullopt;
  const int64_t n = *read;
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

std::optional<double> ReadPosition(const JsonValue& o, std::string_view key) {
  const JsonValue* v = o.Find(key);
  const std::optional<double> read = v == nullptr ? std::nullopt : v->Double();
  if (!read.has_value()) return std::nullopt;
  const double d = *read;
  if (!std::isfinite(d) || d < 0 || d > 1) return std::nullopt;
  return d;
}

std::optional<bool> ReadBool(const JsonValue& o, std::string_view key) {
  const JsonValue* v = o.Find(key);
  if (v == nullptr) return std::nullopt;
  return v->Bool();
}

std::optional<std::string> ReadString(const JsonValue& o, std::string_view key, size_t max_units) {
  const JsonValue* v = o.Find(key);
  const std::optional<std::string_view> s = v == nullptr ? std::nullopt : v->String();
  if (!s.has_value()) return std::nullopt;
  if (trd::ipc::Utf16Length(*s) > max_units) return std::nullopt;
  return std::string(*s);
}

uint32_t ToWire(double position) {
  // Nearest, halves away from zero.
  return static_cast<uint32_t>(std::round(position * InputLimits::maxPointerPosition));
}

struct Refused {};

template <typename T>
T Need(std::optional<T> value) {
  if (!value.has_value()) throw Refused{};
  return std::move(*value);
}

ServiceToHelper Move(const JsonValue& o) {
  ServiceToHelper m;
  auto* move = m.mutable_pointer_move();
  move->set_x(ToWire(Need(ReadPosition(o, "x"))));
  move->set_y(ToWire(Need(ReadPosition(o, "y"))));
  return m;
}

int ButtonNumber(std::string_view name) {
  if (name == "left") return 1;
  if (name == "right") return 2;
  if (name == "middle") return 3;
  if (name == "back") return 4;
  if (name == "forward") return 5;
  return 0;
}

std::optional<ViewerMessage> ReadInputMessage(std::string_view type, const JsonValue& o) {
  ViewerInput input;
  if (type == "pointerMove") {
    input.Messages.push_back(Move(o));
  } else if (type == "pointerButton") {
    auto move = Move(o);
    const int button = ButtonNumber(Need(ReadString(o, "button", 8)));
    if (button == 0) throw Refused{};
    const bool down = Need(ReadBool(o, "down"));
    input.Messages.push_back(std::move(move));
    ServiceToHelper m;
    m.mutable_pointer_button()->set_button(
        static_cast<tovanremotedesktop::ipc::v1::MouseButton>(button));
    m.mutable_pointer_button()->set_pressed(down);
    input.Messages.push_back(std::move(m));
  } else if (type == "wheel") {
    auto move = Move(o);
    const int64_t dx =
        Need(ReadInt(o, "dx", -InputLimits::maxWheelDelta, InputLimits::maxWheelDelta));
    const int64_t dy =
        Need(ReadInt(o, "dy", -InputLimits::maxWheelDelta, InputLimits::maxWheelDelta));
    input.Messages.push_back(std::move(move));
    ServiceToHelper m;
    m.mutable_pointer_wheel()->set_delta_x(static_cast<int32_t>(dx));
    m.mutable_pointer_wheel()->set_delta_y(static_cast<int32_t>(-dy));
    input.Messages.push_back(std::move(m));
  } else if (type == "key") {
    const auto code = KeyCodes::Lookup(Need(ReadString(o, "code", 32)));
    if (!code.has_value()) throw Refused{};
    const bool down = Need(ReadBool(o, "down"));
    ServiceToHelper m;
    auto* key = m.mutable_key_input();
    key->set_scan_code(code->Code);
    key->set_extended(code->Extended);
    key->set_pressed(down);
    if (o.Find("capsLock") != nullptr) key->set_caps_lock(Need(ReadBool(o, "capsLock")));
    input.Messages.push_back(std::move(m));
  } else if (type == "text") {
    ServiceToHelper m;
    m.mutable_text_input()->set_text(Need(ReadString(o, "text", InputLimits::maxTextLength)));
    input.Messages.push_back(std::move(m));
  } else {
    return std::nullopt;
  }
  return ViewerMessage(std::move(input));
}

std::optional<ViewerMessage> ReadControlMessage(std::string_view type, const JsonValue& o) {
  if (type == "ctrlAltDel") return ViewerMessage(CtrlAltDelRequest{});
  if (type == "end") return ViewerMessage(EndRequest{});
  if (type == "quality") {
    QualityRequest q;
    q.MaxBitrate = static_cast<int32_t>(Need(ReadInt(
        o, "maxBitrate", VideoSettingsLimits::minBitrateBps, VideoSettingsLimits::maxBitrateBps)));
    q.MaxFrameRate = static_cast<int32_t>(Need(ReadInt(
        o, "maxFrameRate", VideoSettingsLimits::minFrameRate, VideoSettingsLimits::maxFrameRate)));
    return ViewerMessage(q);
  }
  return std::nullopt;
}

std::optional<ViewerMessage> ReadClipboardMessage(std::string_view type, const JsonValue& o) {
  if (type != "clipboardText") return std::nullopt;
  ClipboardPart part;
  part.Id = Need(ReadInt(o, "id", 1, AgentMessages::kMaxId));
  part.Part = static_cast<int32_t>(Need(ReadInt(o, "part", 0, INT32_MAX)));
  part.Last = Need(ReadBool(o, "last"));
  part.Text = Need(ReadString(o, "text", AgentMessages::kMaxPartUnits));
  return ViewerMessage(std::move(part));
}

}  // namespace

ViewerMessageRead ViewerMessages::Read(InSessionChannel channel, std::string_view message) {
  if (message.size() > InSessionProtocol::kMaxMessageBytes) {
    return ViewerMessageRead::Drop(ViewerMessageDrop::TooLarge);
  }
  if (!trd::ipc::IsValidUtf8(message)) return ViewerMessageRead::Drop(ViewerMessageDrop::Malformed);
  // A name given twice counts once, with its last value.
  base::json::StrictJsonOptions options;
  options.max_depth = kMaxDepth;
  options.refuse_duplicate_names = false;
  const std::optional<JsonValue> root = base::json::ParseStrictJson(message, options);
  if (!root.has_value() || !root->IsObject()) {
    return ViewerMessageRead::Drop(ViewerMessageDrop::Malformed);
  }
  const JsonValue& o = *root;
  const JsonValue* type_value = o.Find("type");
  const std::optional<std::string_view> type_text =
      type_value == nullptr ? std::nullopt : type_value->String();
  if (!type_text.has_value()) return ViewerMessageRead::Drop(ViewerMessageDrop::Malformed);
  const std::string_view type = *type_text;
  try {
    std::optional<ViewerMessage> read;
    switch (channel) {
      case InSessionChannel::Control:
        read = ReadControlMessage(type, o);
        break;
      case InSessionChannel::Input:
        read = ReadInputMessage(type, o);
        break;
      case InSessionChannel::Clipboard:
        read = ReadClipboardMessage(type, o);
        break;
      default:
        break;
    }
    if (!read.has_value()) return ViewerMessageRead::Drop(ViewerMessageDrop::UnknownType);
    if (auto* input = std::get_if<ViewerInput>(&*read)) {
      for (const auto& m : input->Messages) {
        if (!InputLimits::IsValid(m)) return ViewerMessageRead::Drop(ViewerMessageDrop::Invalid);
      }
    }
    return ViewerMessageRead{std::move(read), ViewerMessageDrop::Malformed};
  } catch (const Refused&) {
    return ViewerMessageRead::Drop(ViewerMessageDrop::Invalid);
  }
}

// ---- counts ----

void ViewerMessageCounts::Add(ViewerMessageDrop drop) {
  const auto i = static_cast<size_t>(drop);
  if (i < counts_.size()) counts_[i].fetch_add(1, std::memory_order_relaxed);
}

int32_t ViewerMessageCounts::Count(ViewerMessageDrop drop) const {
  const auto i = static_cast<size_t>(drop);
  return i < counts_.size() ? counts_[i].load(std::memory_order_relaxed) : 0;
}

bool ViewerMessageCounts::Any() const {
  for (const auto& c : counts_) {
    if (c.load(std::memory_order_relaxed) > 0) return true;
  }
  return false;
}

std::string ViewerMessageCounts::ToString() const {
  std::string out;
  for (size_t i = 0; i < counts_.size(); ++i) {
    const int32_t n = counts_[i].load(std::memory_order_relaxed);
    if (n <= 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", n, DescribeDrop(static_cast<ViewerMessageDrop>(i)));
  }
  return out.empty() ? "none" : out;
}

// ---- clipboard ----

std::vector<ClipboardPart> ClipboardParts::Split(int64_t id, std::string_view text) {
  AgentMessages::CheckId(id);
  const std::u16string units = trd::ipc::ToUtf16(text);
  std::vector<ClipboardPart> parts;
  size_t start = 0;
  int32_t index = 0;
  do {
    size_t end = std::min(start + AgentMessages::kMaxPartUnits, units.size());
    // Never cut a surrogate pair.
    if (end < units.size() && end > start && units[end - 1] >= 0xD800 && units[end - 1] <= 0xDBFF &&
        units[end] >= 0xDC00 && units[end] <= 0xDFFF) {
      --end;
    }
    parts.push_back(
        ClipboardPart{id, index++, end == units.size(),
                      trd::ipc::ToUtf8(std::u16string_view(units).substr(start, end - start))});
    start = end;
  } while (start < units.size());
  return parts;
}

void ClipboardAssembly::Reset() {
  text_.clear();
  current_id_ = 0;
  next_part_ = 0;
  bytes_ = 0;
}

ClipboardAssembled ClipboardAssembly::Accept(const ClipboardPart& part) {
  bool continues = false;
  if (current_id_ != 0) {
    if (part.Id == current_id_) {
      if (part.Part != next_part_) {
        Reset();
        return {std::nullopt, part.Id, ClipboardAssemblyStatus::Stale, 0};
      }
      continues = true;
    } else {
      Reset();
    }
  }
  if (!continues) {
    if (part.Id <= last_id_ || part.Part != 0) {
      return {std::nullopt, part.Id, ClipboardAssemblyStatus::Stale, 0};
    }
    current_id_ = last_id_ = part.Id;
  }
  bytes_ += static_cast<int64_t>(part.Text.size());
  if (bytes_ > kMaxBytes) {
    const int64_t total = bytes_;
    Reset();
    return {std::nullopt, part.Id, ClipboardAssemblyStatus::TooLarge, total};
  }
  text_ += part.Text;
  ++next_part_;
  if (part.Last) {
    const int64_t total = bytes_;
    std::string text = std::move(text_);
    Reset();
    return {std::move(text), part.Id, ClipboardAssemblyStatus::Complete, total};
  }
  return {std::nullopt, part.Id, ClipboardAssemblyStatus::Partial, bytes_};
}

// ---- quality log ----

std::string QualityLog::Describe(const QualityRequest& request) {
  return fmt::format("up to {} kbit/s, {} fps", request.MaxBitrate / 1000, request.MaxFrameRate);
}

std::optional<std::string> QualityLog::OnQuality(const QualityRequest& request) {
  std::lock_guard lock(mutex_);
  if (last_ == request) return std::nullopt;
  last_ = request;
  if (logged_ < kLimit) {
    ++logged_;
    return "Quality from the viewer: " + Describe(request) + ".";
  }
  ++not_logged_;
  return std::nullopt;
}

std::optional<std::string> QualityLog::Rest() {
  std::lock_guard lock(mutex_);
  if (not_logged_ == 0 || !last_.has_value()) return std::nullopt;
  return fmt::format(
      "Quality changes from the viewer past the first {} weren't logged: {}, the last {}.", kLimit,
      not_logged_, Describe(*last_));
}

}  // namespace trd::daemon::sessions
