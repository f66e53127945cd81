#include "daemon/remote/small_answer.h"

#include <optional>

#include "base/json/strict_json.h"

namespace trd::daemon::remote {

namespace {

const base::json::JsonValue* TheMember(const std::optional<base::json::JsonValue>& root,
                                       std::string_view name) {
  if (!root || !root->IsObject() || root->Count(name) != 1) return nullptr;
  return root->Find(name);
}

std::optional<base::json::JsonValue> ParseSmall(std::span<const uint8_t> bytes) {
  base::json::StrictJsonOptions options;
  options.max_depth = 4;
  // Other members are skipped whatever they hold; only the wanted one must be single.
  options.refuse_duplicate_names = false;
  return base::json::ParseStrictJson(bytes, options);
}

// The wanted member read by `read` (none: the wrong kind).
template <class T, class Read>
SmallAnswer::Verdict ReadMember(std::span<const uint8_t> bytes, std::string_view name, T& value,
                                Read read) {
  if (bytes.size() > SmallAnswer::kMaxBytes) return SmallAnswer::Verdict::TooLong;
  const auto root = ParseSmall(bytes);
  const base::json::JsonValue* member = TheMember(root, name);
  const std::optional<T> read_value = member ? read(*member) : std::nullopt;
  if (!read_value) return SmallAnswer::Verdict::Lacking;
  value = *read_value;
  return SmallAnswer::Verdict::Found;
}

}  // namespace

SmallAnswer::Verdict SmallAnswer::ReadBool(std::span<const uint8_t> bytes, std::string_view name,
                                           bool& value) {
  return ReadMember(bytes, name, value, [](const base::json::JsonValue& v) { return v.Bool(); });
}

SmallAnswer::Verdict SmallAnswer::ReadUInt64(std::span<const uint8_t> bytes, std::string_view name,
                                             uint64_t& value) {
  return ReadMember(bytes, name, value, [](const base::json::JsonValue& v) { return v.UInt64(); });
}

}  // namespace trd::daemon::remote
