// The agent's converter between its message model and the helper channel's
// envelopes: the Hello and every HelperMessage out as HelperToService, every
// ServiceToHelper in as an InboundMessage, with every value outside the agent's
// limits refused on the way in.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "agent/shared/message_model.h"

namespace trd::agent::shared {

class CodecViolation : public std::exception {
 public:
  enum class Case { outOfRange, notAMessage, emptyEnvelope };

  static CodecViolation outOfRange(std::string name) {
    return CodecViolation(Case::outOfRange, std::move(name));
  }
  static CodecViolation notAMessage() { return CodecViolation(Case::notAMessage, {}); }
  static CodecViolation emptyEnvelope() { return CodecViolation(Case::emptyEnvelope, {}); }

  Case kind() const { return case_; }
  const std::string& name() const { return name_; }
  // The structured form used in log lines: outOfRange("PointerMove"), notAMessage.
  const std::string& description() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const CodecViolation& a, const CodecViolation& b) {
    return a.case_ == b.case_ && a.name_ == b.name_;
  }

 private:
  CodecViolation(Case c, std::string name);
  Case case_;
  std::string name_;
  std::string text_;
};

// What the daemon sent on the helper channel.
struct InboundMessage {
  struct Welcome {
    uint32_t protocolVersion = 0;
    friend bool operator==(const Welcome&, const Welcome&) = default;
  };
  std::variant<Welcome, DaemonMessage> value;
  friend bool operator==(const InboundMessage&, const InboundMessage&) = default;
};

namespace ProtoCodec {

std::vector<uint8_t> hello();
std::vector<uint8_t> encode(const HelperMessage& message);
// Throws CodecViolation.
InboundMessage decode(std::span<const uint8_t> body);

}  // namespace ProtoCodec

namespace codec_detail {
// Parses `body` into `message` with the runtime options both codecs use: nesting
// at most 100 deep, unknown fields kept. Throws notAMessage.
template <class Message>
void Parse(std::span<const uint8_t> body, Message& message);
// The wire bytes of `message`, for both codecs' envelopes.
template <class Message>
std::vector<uint8_t> Serialize(const Message& message);
}  // namespace codec_detail

}  // namespace trd::agent::shared
