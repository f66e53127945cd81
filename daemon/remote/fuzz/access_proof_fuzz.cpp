// Fuzzes what the viewer controls: the SDP answer checked against an offer's proof, and the
// proof line's reading. No input may crash, and none may verify without the key: the check
// is a MAC over fields the input can't choose alone.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "daemon/remote/access_proof.h"

using namespace trd::daemon::remote;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SessionKey key =
      AccessKey::Derive(std::vector<uint8_t>(16, 0x11), "aa:bb:cc:dd:ee:01");
  static const SignedOffer offer = AccessProof::SignOffer(
      &key, "ses_fuzz", AllowedOperations::View | AllowedOperations::Control,
      std::string_view("v=0\r\na=fingerprint:sha-256 "
                       "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:"
                       "33:44:55:66:77:88:99\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"),
      std::array<uint8_t, 16>{});
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);
  const AnswerCheck check = AccessProof::VerifyAnswer(&key, &offer.Proof, sdp);
  // No input verifies without the key; every refusal says why.
  if (check.IsVerified() || !check.Problem.has_value()) __builtin_trap();
  (void)AccessProof::TakeLine(sdp);
  (void)AccessProof::Fingerprint(sdp);
  // The input as an offer to sign: either signed, with one proof line more, or refused.
  try {
    const SignedOffer signed_offer =
        AccessProof::SignOffer(&key, "ses_fuzz", AllowedOperations::View, sdp);
    if (signed_offer.Sdp.size() <= sdp.size()) __builtin_trap();
  } catch (const AccessProofException&) {
  }
  return 0;
}
