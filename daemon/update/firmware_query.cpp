#include "daemon/update/firmware_query.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "base/json/strict_json.h"
#include "daemon/host/interop/failure.h"

namespace trd::daemon::update {

using base::json::JsonValue;
using host::interop::ArgumentException;

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// The element's member `name`, when present, must be a string that `matches`.
template <class Matches>
bool MemberMatches(const JsonValue& element, std::string_view name, Matches&& matches) {
  const JsonValue* member = element.Find(name);
  if (member == nullptr) return true;
  std::optional<std::string_view> text = member->String();
  return text && matches(*text);
}

}  // namespace

// ---- query ----

bool FirmwareQuery::IsDeviceId(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool FirmwareQuery::IsProduct(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

boost::urls::url FirmwareQuery::Address(const UpdateSource& source) {
  if (!IsProduct(source.Product) || (source.Platform != "windows" && source.Platform != "macos")) {
    throw ArgumentException("Not a product or platform to ask for.", "source");
  }
  // Product and platform pass the checks above, so they need no escaping.
  const std::string relative = "api/v2/firmware-latest?filter=eq~~platform~~" + source.Platform +
                               "&filter=eq~~channel~~Release&filter=eq~~product~~" + source.Product;
  auto reference = boost::urls::parse_relative_ref(relative);
  boost::urls::url address;
  if (!reference || !boost::urls::resolve(source.Service, *reference, address)) {
    throw ArgumentException("Not a product or platform to ask for.", "source");
  }
  return address;
}

std::string FirmwareQuery::DeviceInfo(std::string_view device_id) {
  if (!IsDeviceId(device_id)) throw ArgumentException("Not a device ID.", "deviceId");
  return "{\"deviceId\":\"" + std::string(device_id) + "\"}";
}

// ---- answer ----

std::optional<host::AgentVersion> FirmwareAnswer::TryParseVersion(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == 'v') text.remove_prefix(1);
  std::string_view core = text;
  std::string candidate;
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    core = text.substr(0, plus);
    candidate = std::string(core) + "." + std::string(text.substr(plus + 1));
  } else {
    candidate = std::string(text) + ".0";
  }
  if (std::count(core.begin(), core.end(), '.') != 2) return std::nullopt;
  return host::AgentVersion::TryParse(candidate);
}

FirmwareAnswer FirmwareAnswer::Parse(std::span<const uint8_t> body, const UpdateSource& source) {
  if (body.size() > kMaxBytes) return Invalid("over 64 KiB");
  // Names repeated in an object are kept (the last one counts): the answer is the service's
  // own format, and the package it points at is checked on its own.
  std::optional<JsonValue> root = base::json::ParseStrictJson(
      body, base::json::StrictJsonOptions{.max_depth = kMaxDepth, .refuse_duplicate_names = false});
  if (!root) return Invalid("not JSON");
  const JsonValue* embedded = root->Find("_embedded");
  const JsonValue* list =
      embedded != nullptr && embedded->IsObject() ? embedded->Find("firmware") : nullptr;
  if (list == nullptr || !list->IsArray()) return Invalid("no _embedded.firmware list");
  if (list->Items().empty()) return FirmwareAnswer{FirmwareAnswerKind::NoRelease, {}, {}};
  const JsonValue& release = list->Items().front();
  if (!release.IsObject()) return Invalid("the release isn't an object");

  const bool ours =
      MemberMatches(release, "product", [&](std::string_view t) { return t == source.Product; }) &&
      MemberMatches(release, "channel",
                    [](std::string_view t) { return EqualsIgnoringAsciiCase(t, "Release"); }) &&
      MemberMatches(release, "platform", [&](std::string_view t) {
        return EqualsIgnoringAsciiCase(t, source.Platform);
      });
  if (!ours) return Invalid("a release for another product, channel or platform");

  UpdateOffer offer;
  const JsonValue* version = release.Find("version");
  std::optional<std::string_view> version_text = version ? version->String() : std::nullopt;
  std::optional<host::AgentVersion> parsed =
      version_text ? TryParseVersion(*version_text) : std::nullopt;
  if (!parsed) return Invalid("no version this can read");
  offer.Version = *parsed;

  const JsonValue* digest = release.Find("sha256_checksum");
  std::optional<std::string_view> digest_text = digest ? digest->String() : std::nullopt;
  if (!digest_text || digest_text->size() != 64 ||
      !std::all_of(digest_text->begin(), digest_text->end(), IsHexDigit)) {
    return Invalid("no SHA-256");
  }
  for (char c : *digest_text) offer.Sha256 += LowerAscii(c);

  const JsonValue* size = release.Find("file_size");
  std::optional<int64_t> bytes = size ? size->Int64() : std::nullopt;
  if (!bytes || *bytes < 1 || *bytes > 268435456)
    return Invalid("no file size, or one out of range");
  offer.Size = *bytes;

  const JsonValue* links = release.Find("_links");
  const JsonValue* data = links != nullptr && links->IsObject() ? links->Find("data") : nullptr;
  const JsonValue* href = data != nullptr && data->IsObject() ? data->Find("href") : nullptr;
  std::optional<std::string_view> href_text = href ? href->String() : std::nullopt;
  boost::system::result<boost::urls::url_view> download = boost::urls::error::not_a_base;
  if (href_text && !href_text->empty()) download = boost::urls::parse_absolute_uri(*href_text);
  if (!download || download->scheme() != source.Service.scheme() || download->has_userinfo()) {
    return Invalid("no download link over the update service's own scheme");
  }
  offer.Download = *download;
  return FirmwareAnswer{FirmwareAnswerKind::Offer, std::move(offer), {}};
}

}  // namespace trd::daemon::update
