#include "base/json/strict_json.h"

#include <charconv>
#include <cstdlib>
#include <unordered_set>

#include <boost/json/basic_parser_impl.hpp>

#include "base/decimal.h"
#include "base/secret_bytes.h"

namespace trd::base::json {

using base::ParseDecimal;

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    SecureZero(text_);
    kind_ = other.kind_;
    text_ = std::move(other.text_);
    items_ = std::move(other.items_);
    members_ = std::move(other.members_);
  }
  return *this;
}

JsonValue::~JsonValue() { SecureZero(text_); }

JsonMember::JsonMember(std::string n, JsonValue v) : name(std::move(n)), value(std::move(v)) {}
JsonMember& JsonMember::operator=(JsonMember&& other) noexcept {
  if (this != &other) {
    SecureZero(name);
    name = std::move(other.name);
    value = std::move(other.value);
  }
  return *this;
}
JsonMember::~JsonMember() { SecureZero(name); }

std::optional<std::string_view> JsonValue::String() const {
  if (kind_ != JsonKind::String) return std::nullopt;
  return std::string_view(text_);
}

std::optional<bool> JsonValue::Bool() const {
  if (kind_ == JsonKind::True) return true;
  if (kind_ == JsonKind::False) return false;
  return std::nullopt;
}

// A number written as an integer has no fraction and no exponent, so the integer readers
// take the whole text or nothing.
std::optional<int64_t> JsonValue::Int64() const {
  if (kind_ != JsonKind::Number) return std::nullopt;
  return ParseDecimal<int64_t>(text_);
}

std::optional<uint64_t> JsonValue::UInt64() const {
  if (kind_ != JsonKind::Number) return std::nullopt;
  return ParseDecimal<uint64_t>(text_);
}

std::optional<double> JsonValue::Double() const {
  if (kind_ != JsonKind::Number) return std::nullopt;
  // strtod reads the JSON number grammar exactly; the C locale is the process's (the programs
  // never change it), so "." is the decimal point.
  char* end = nullptr;
  const double value = std::strtod(text_.c_str(), &end);
  if (end != text_.c_str() + text_.size()) return std::nullopt;
  return value;
}

std::span<const JsonMember> JsonValue::Members() const { return members_; }

const JsonValue* JsonValue::Find(std::string_view name) const {
  const JsonValue* found = nullptr;
  for (const JsonMember& m : members_) {
    if (m.name == name) found = &m.value;
  }
  return found;
}

std::size_t JsonValue::Count(std::string_view name) const {
  std::size_t n = 0;
  for (const JsonMember& m : members_) n += m.name == name;
  return n;
}

// Builds the tree from the parser's events. Open arrays and objects wait on a stack; a
// finished value goes into the container on top, under the name read last for an object.
class JsonTreeBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit JsonTreeBuilder(const StrictJsonOptions& options) : options_(options) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) {
    open_.push_back(Open{JsonValue(JsonKind::Array), {}, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code& ec) { return Close(ec); }
  bool on_object_begin(boost::system::error_code&) {
    open_.push_back(Open{JsonValue(JsonKind::Object), {}, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code& ec) { return Close(ec); }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    part_.append(s.data(), s.size());
    JsonValue v(JsonKind::String);
    v.text_ = std::move(part_);
    part_ = std::string();
    return Add(std::move(v), ec);
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    part_.append(s.data(), s.size());
    Open& top = open_.back();
    if (options_.refuse_duplicate_names && IsDuplicate(top, part_)) {
      ec = boost::json::error::syntax;
      return false;
    }
    SecureZero(top.key);
    top.key = std::move(part_);
    part_ = std::string();
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, boost::json::string_view s, boost::system::error_code& ec) {
    return Number(s, ec);
  }
  bool on_uint64(uint64_t, boost::json::string_view s, boost::system::error_code& ec) {
    return Number(s, ec);
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) {
    return Number(s, ec);
  }
  bool on_bool(bool b, boost::system::error_code& ec) {
    return Add(JsonValue(b ? JsonKind::True : JsonKind::False), ec);
  }
  bool on_null(boost::system::error_code& ec) { return Add(JsonValue(JsonKind::Null), ec); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }
  bool on_comment(boost::json::string_view, boost::system::error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  std::optional<JsonValue> Take() { return std::move(root_); }
  ~JsonTreeBuilder() {
    SecureZero(part_);
    for (Open& o : open_) SecureZero(o.key);
  }

 private:
  struct Open {
    JsonValue value;
    std::string key;                        // an object's name read last
    std::unordered_set<std::string> names;  // an object's names, once it has many
    std::size_t indexed = 0;                // members already in `names`
  };

  static bool IsDuplicate(Open& top, const std::string& name) {
    auto& members = top.value.members_;
    // A few names are compared one by one; past that, a set keeps the check linear.
    constexpr std::size_t kLinear = 16;
    if (members.size() <= kLinear) {
      for (const JsonMember& m : members) {
        if (m.name == name) return true;
      }
      return false;
    }
    for (; top.indexed < members.size(); ++top.indexed) top.names.insert(members[top.indexed].name);
    return top.names.count(name) != 0;
  }

  bool Number(boost::json::string_view s, boost::system::error_code& ec) {
    part_.append(s.data(), s.size());
    JsonValue v(JsonKind::Number);
    v.text_ = std::move(part_);
    part_ = std::string();
    return Add(std::move(v), ec);
  }

  bool Add(JsonValue v, boost::system::error_code&) {
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Open& top = open_.back();
    if (top.value.kind_ == JsonKind::Array) {
      top.value.items_.push_back(std::move(v));
    } else {
      top.value.members_.emplace_back(std::move(top.key), std::move(v));
      top.key = std::string();
    }
    return true;
  }

  bool Close(boost::system::error_code& ec) {
    JsonValue done = std::move(open_.back().value);
    open_.pop_back();
    return Add(std::move(done), ec);
  }

  const StrictJsonOptions& options_;
  std::vector<Open> open_;
  std::string part_;
  std::optional<JsonValue> root_;
};

std::optional<JsonValue> ParseStrictJson(std::string_view text, const StrictJsonOptions& options) {
  boost::json::parse_options parse;
  parse.max_depth = options.max_depth < 1 ? 1 : static_cast<std::size_t>(options.max_depth);
  parse.allow_comments = false;
  parse.allow_trailing_commas = false;
  parse.allow_invalid_utf8 = false;
  boost::json::basic_parser<JsonTreeBuilder> parser(parse, options);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || !parser.done()) return std::nullopt;
  return parser.handler().Take();
}

namespace {
struct StringOut {
  std::string& out;
  void Append(std::string_view s) { out.append(s); }
};
}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  StringOut sink{out};
  WriteJsonString(sink, text);
}

}  // namespace trd::base::json
