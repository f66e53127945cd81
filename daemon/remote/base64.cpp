#include "daemon/remote/base64.h"

namespace trd::daemon::remote {

namespace {

constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c, const char* alphabet) {
  for (int i = 0; i < 64; ++i) {
    if (alphabet[i] == c) return i;
  }
  return -1;
}

std::size_t EncodedSize(std::size_t bytes, bool pad) {
  return pad ? (bytes + 2) / 3 * 4 : (bytes * 8 + 5) / 6;
}

// Writes the text of `bytes` into `text`, which holds exactly `EncodedSize` characters: each
// form fills storage of its own kind, made once at its final size.
void EncodeInto(std::span<const uint8_t> bytes, const char* alphabet, bool pad, char* text) {
  std::size_t at = 0;
  uint32_t bits = 0;
  int count = 0;
  for (uint8_t b : bytes) {
    bits = (bits << 8) | b;
    count += 8;
    while (count >= 6) {
      count -= 6;
      text[at++] = alphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) text[at++] = alphabet[(bits << (6 - count)) & 63];
  while (pad && at % 4 != 0) text[at++] = '=';
}

// The bytes of `text` (without padding) into `bytes`, which holds room for all of them;
// answers how many there are, or none when the text isn't canonical.
std::optional<std::size_t> DecodeInto(std::string_view text, const char* alphabet, uint8_t* bytes) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::size_t at = 0;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = Value(c, alphabet);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes[at++] = static_cast<uint8_t>((bits >> count) & 0xFF);
    }
  }
  if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return at;
}

std::size_t DecodedRoom(std::size_t text) { return text * 6 / 8; }

}  // namespace

std::string Base64UrlEncode(std::span<const uint8_t> bytes) {
  std::string text(EncodedSize(bytes.size(), false), '\0');
  EncodeInto(bytes, kUrl, false, text.data());
  return text;
}

std::optional<std::vector<uint8_t>> Base64UrlDecode(std::string_view text) {
  std::vector<uint8_t> bytes(DecodedRoom(text.size()));
  const std::optional<std::size_t> size = DecodeInto(text, kUrl, bytes.data());
  if (!size) return std::nullopt;
  bytes.resize(*size);
  return bytes;
}

base::SecretText Base64Encode(std::span<const uint8_t> bytes) {
  base::SecretBytes text(EncodedSize(bytes.size(), true));
  EncodeInto(bytes, kStandard, true, reinterpret_cast<char*>(text.data()));
  return base::SecretText(text.View());
}

std::optional<base::SecretBytes> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view symbols = text.substr(0, text.size() - padding);
  base::SecretBytes bytes(DecodedRoom(symbols.size()));
  const std::optional<std::size_t> size = DecodeInto(symbols, kStandard, bytes.data());
  if (!size) return std::nullopt;
  bytes.Resize(*size);  // shrinking keeps the block: nothing is freed unwiped
  // Only the padding the bytes need.
  if (EncodedSize(*size, true) != text.size()) return std::nullopt;
  return bytes;
}

}  // namespace trd::daemon::remote
