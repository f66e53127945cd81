// Strict reading of JSON documents that come from outside the process.
//
//   StrictJsonOptions options{.max_depth = 8};
//   std::optional<JsonValue> doc = ParseStrictJson(bytes, options);
//   if (!doc || !doc->IsObject()) return Refused();
//   const JsonValue* id = doc->Find("deviceId");
//   std::optional<std::string_view> text = id ? id->String() : std::nullopt;
//
// One document, nothing but white space after it; no comments, no trailing commas; strings
// must be valid UTF-8 and their escapes valid UTF-16 (an escaped lone surrogate makes the
// document unreadable); nesting at most `max_depth` arrays and objects (a top-level object is
// depth 1). A member name repeated within one object makes the document unreadable unless the
// options keep duplicates. Numbers keep the exact text they were written with, so a reader can
// tell 3 from 3.0 or 3e0 and read integers of any width without rounding.
//
// The parse is Boost.JSON's SAX parser feeding a small tree of its own. Every string of the
// tree is wiped with zeros when the tree is destroyed: documents that carry tokens leave no
// copy behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trd::base::json {

enum class JsonKind : uint8_t { Null, False, True, Number, String, Array, Object };

struct JsonMember;

class JsonValue {
 public:
  JsonValue() = default;
  explicit JsonValue(JsonKind kind);
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(JsonValue&&) noexcept;
  JsonValue(const JsonValue&) = delete;
  JsonValue& operator=(const JsonValue&) = delete;
  ~JsonValue();

  JsonKind Kind() const { return kind_; }
  bool IsNull() const { return kind_ == JsonKind::Null; }
  bool IsBool() const { return kind_ == JsonKind::True || kind_ == JsonKind::False; }
  bool IsNumber() const { return kind_ == JsonKind::Number; }
  bool IsString() const { return kind_ == JsonKind::String; }
  bool IsArray() const { return kind_ == JsonKind::Array; }
  bool IsObject() const { return kind_ == JsonKind::Object; }

  // The decoded text of a string; none for any other kind.
  std::optional<std::string_view> String() const;
  // true or false; none for any other kind.
  std::optional<bool> Bool() const;
  // The number exactly as written ("-12", "0.5", "1e3"); empty for any other kind.
  std::string_view NumberText() const {
    return kind_ == JsonKind::Number ? std::string_view(text_) : std::string_view();
  }
  // A number written as an integer (an optional "-", digits, no fraction, no exponent) that
  // fits; none otherwise.
  std::optional<int64_t> Int64() const;
  // A number written as digits only (no sign, fraction or exponent) that fits.
  std::optional<uint64_t> UInt64() const;
  // Any number, as the nearest double; none for any other kind.
  std::optional<double> Double() const;

  // An array's elements (empty for any other kind).
  std::span<const JsonValue> Items() const { return items_; }
  // An object's members in document order (empty for any other kind).
  std::span<const JsonMember> Members() const;
  // The value of the member with that name (exact comparison of the decoded names); with
  // duplicates kept, the last one. Null pointer when absent or not an object.
  const JsonValue* Find(std::string_view name) const;
  // How many members have that name.
  std::size_t Count(std::string_view name) const;

 private:
  friend class JsonTreeBuilder;
  JsonKind kind_ = JsonKind::Null;
  std::string text_;  // a string's decoded text, a number's text
  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;
};

struct JsonMember {
  JsonMember(std::string n, JsonValue v);
  JsonMember(JsonMember&&) noexcept = default;
  JsonMember& operator=(JsonMember&&) noexcept;
  ~JsonMember();
  std::string name;
  JsonValue value;
};

inline JsonValue::JsonValue(JsonKind kind) : kind_(kind) {}

struct StrictJsonOptions {
  // Arrays and objects nested at most this deep.
  int max_depth = 8;
  // A name repeated within one object: refuse the document, or keep every member.
  bool refuse_duplicate_names = true;
};

// The document, or none when the text breaks any rule above.
std::optional<JsonValue> ParseStrictJson(std::string_view text, const StrictJsonOptions& options);
inline std::optional<JsonValue> ParseStrictJson(std::span<const uint8_t> bytes,
                                                const StrictJsonOptions& options) {
  return ParseStrictJson(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

// Writes `text` as a JSON string (quotes included) with minimal escaping: only '"', '\\' and
// the control characters below U+0020 become escapes (\b \f \n \r \t, else \u00XX);
// everything else, non-ASCII included, is copied as it is. `out` is anything with
// `Append(std::string_view)`, so secret text can go straight into a fixed buffer.
template <class Out>
void WriteJsonString(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.Append("\"");
  std::size_t run = 0;  // start of the run of characters copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.Append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out.Append("\\\"");
        break;
      case '\\':
        out.Append("\\\\");
        break;
      case '\b':
        out.Append("\\b");
        break;
      case '\f':
        out.Append("\\f");
        break;
      case '\n':
        out.Append("\\n");
        break;
      case '\r':
        out.Append("\\r");
        break;
      case '\t':
        out.Append("\\t");
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.Append(std::string_view(escape, sizeof escape));
      }
    }
  }
  out.Append(text.substr(run));
  out.Append("\"");
}

// The same into a std::string (for text that holds no secret).
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace trd::base::json
