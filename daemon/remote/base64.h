// Base64 in the two forms the contract uses: base64url without padding (proof lines) and the
// standard alphabet with padding (the credential document). The readers admit only the one
// canonical text of some bytes: no white space, no other alphabet, no stray padding, unused
// bits zero.
//
// The standard form carries the access key's MAC key in the credential document, so it works
// in wiped memory only: its text and its bytes are the kit's secret types, and nothing it
// makes on the way is left in freed memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_bytes.h"

namespace trd::daemon::remote {

std::string Base64UrlEncode(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> Base64UrlDecode(std::string_view text);

base::SecretText Base64Encode(std::span<const uint8_t> bytes);
std::optional<base::SecretBytes> Base64Decode(std::string_view text);

}  // namespace trd::daemon::remote
