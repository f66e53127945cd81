// User-perceived characters (extended grapheme clusters) of UTF-8 text: what
// the indicator counts where it speaks of "characters".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trd::indicator {

int64_t GraphemeClusterCount(std::string_view utf8);
// The first `count` clusters of `utf8` (all of it when it has no more).
std::string FirstGraphemeClusters(std::string_view utf8, int64_t count);

}  // namespace trd::indicator
