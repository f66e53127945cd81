// Base64 in the two forms the contract uses: base64url without padding (proof lines) and the
// standard alphabet with padding (the credential document). The readers admit only the one
// canonical text of some bytes: no white space, no other alphabet, no stray padding, unused
// bits zero.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trd::daemon::remote {

std::string Base64UrlEncode(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> Base64UrlDecode(std::string_view text);

std::string Base64Encode(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace trd::daemon::remote
