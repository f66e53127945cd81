// Fuzzes the update service's answer to the daemon's query. No input may crash; an offer is
// only ever one the checks admit: a version, a digest of 64 lower-case hexadecimal digits, a
// size in range and an HTTPS download address.
#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/update/firmware_query.h"

using namespace trd::daemon::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const UpdateSource source = [] {
    UpdateSource s;
    s.Service = boost::urls::url("https://updates.test/");
    s.Product = "tovan-remote-agent-mac";
    s.DeviceId = "0123456789abcdef0123456789abcdef";
    s.Platform = "macos";
    return s;
  }();
  const FirmwareAnswer answer = FirmwareAnswer::Parse(std::span(data, size), source);
  switch (answer.Kind) {
    case FirmwareAnswerKind::Offer: {
      if (!answer.Offer || answer.Problem) __builtin_trap();
      const UpdateOffer& offer = *answer.Offer;
      if (offer.Sha256.size() != 64 || offer.Size < 1 || offer.Size > 268435456 ||
          offer.Download.scheme() != "https") {
        __builtin_trap();
      }
      for (char c : offer.Sha256) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) __builtin_trap();
      }
      break;
    }
    case FirmwareAnswerKind::NoRelease:
      if (answer.Offer || answer.Problem) __builtin_trap();
      break;
    case FirmwareAnswerKind::Invalid:
      if (answer.Offer || !answer.Problem) __builtin_trap();
      break;
  }
  (void)FirmwareAnswer::TryParseVersion(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
