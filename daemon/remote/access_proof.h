// The access proof inside the WebRTC session descriptions: while the device has an access
// key, the daemon's SDP offer carries a line that only a holder of the key can form, and the
// viewer's answer must carry one too. Both are bound to the session id, the device id, the key
// id, the operations asked for, the DTLS fingerprints of both ends, fresh nonces and the role.
//
// The line: "a=x-qk-access:1 " + key id + " " + nonce + " " + MAC, each base64url without
// padding (11, 22 and 43 characters), ended like the SDP's other lines. The MAC is
// HMAC-SHA-256 with the session key's MAC key over these fields, each as its length (4 bytes,
// big-endian) and its bytes:
//   proof label, "1", the role ("offer"/"answer"), session id, device id, key id (8 bytes),
//   operations text, the offer's fingerprint, [the answer's fingerprint], the offer's nonce
//   (16 bytes), [the answer's nonce]
// (the bracketed fields only in the answer's proof). A fingerprint is in its normal form
// "sha-256 AB:CD:..."; the operations text is the wire names sorted and joined by ",".
//
// Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/remote/access_key.h"
#include "daemon/remote/base64.h"
#include "daemon/sessions/session_operations.h"

namespace trd::daemon::remote {

using sessions::AllowedOperations;

// A signing that can't be done; what() is the reason the relay session reports.
class AccessProofException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the offer's proof covered.
struct OfferProof {
  std::string SessionId;
  std::string Operations;
  std::string AgentFingerprint;
  std::array<uint8_t, 16> Nonce{};
};
// Session id, operations and fingerprint; never the nonce.
std::string LogText(const OfferProof& proof);

// The verdict on an answer: the answer without its proof lines when verified, else the
// problem.
struct AnswerCheck {
  std::optional<std::string> Sdp;
  std::optional<std::string> Problem;
  bool IsVerified() const { return Sdp.has_value(); }
  friend bool operator==(const AnswerCheck&, const AnswerCheck&) = default;
};

struct SignedOffer {
  std::string Sdp;
  OfferProof Proof;
};

class AccessProof {
 public:
  static constexpr std::string_view kLinePrefix = "a=x-qk-access:";
  static constexpr std::string_view kVersionOnePrefix = "a=x-qk-access:1 ";

  // The offer with its proof line before the first media section. Missing arguments are
  // argument errors ("key", "sessionId", "offerSdp"); an offer that can't be signed is an
  // AccessProofException. Without a nonce, 16 bytes of the secure random source.
  static SignedOffer SignOffer(const SessionKey* key, std::optional<std::string_view> session_id,
                               AllowedOperations operations,
                               std::optional<std::string_view> offer_sdp,
                               std::optional<std::array<uint8_t, 16>> nonce = std::nullopt);
  // Checks the viewer's answer against the offer's proof. Fails only for missing arguments
  // ("key", "offer", "answerSdp").
  static AnswerCheck VerifyAnswer(const SessionKey* key, const OfferProof* offer,
                                  std::optional<std::string_view> answer_sdp);

  // "clipboard,control,ctrlAltDel,view" for all four.
  static std::string Operations(AllowedOperations operations);
  // The one DTLS fingerprint of an SDP in normal form; none when there is none, one line is
  // bad, or two differ.
  static std::optional<std::string> Fingerprint(std::string_view sdp);
  // Whether the viewer's DTLS certificates (PEM, one for each transport) are the one whose
  // fingerprint `proved` (normal form) the answer's proof covered: each is hashed with the hash
  // that fingerprint names. None when they all are; else the problem: a certificate that differs,
  // or one (or a fingerprint) that can't be read, and no certificate at all.
  static std::optional<std::string> CertificateProblem(
      std::string_view proved, const std::vector<std::string>& certificates);
  // Where the proof line goes: before the first media section.
  static std::optional<std::size_t> MediaStart(std::string_view sdp);
  // The one version-1 proof line (trimmed) and the answer without any access-proof line;
  // none when there is no version-1 line or more than one.
  struct TakenLine {
    std::string Line;
    std::string Rest;
  };
  static std::optional<TakenLine> TakeLine(std::string_view answer_sdp);
};

}  // namespace trd::daemon::remote
