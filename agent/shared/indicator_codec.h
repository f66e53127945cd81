// The indicator's converter between the indicator channel's envelopes and its
// status model: the Hello and each IndicatorOutbound out as IndicatorToService,
// each ServiceToIndicator in as an IndicatorInbound.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "agent/shared/indicator_status.h"
#include "agent/shared/proto_codec.h"

namespace tovanremotedesktop::ipc::v1 {
class IndicatorStatus;
}

namespace trd::agent::shared {

struct IndicatorWelcome {
  uint32_t protocolVersion = 0;
  friend bool operator==(const IndicatorWelcome&, const IndicatorWelcome&) = default;
};
struct IndicatorClipboardText {
  std::string text;
  friend bool operator==(const IndicatorClipboardText&, const IndicatorClipboardText&) = default;
};
// A message the indicator has no use for (support-file parts and results,
// uninstall results).
struct IndicatorIgnored {
  friend bool operator==(const IndicatorIgnored&, const IndicatorIgnored&) = default;
};

struct IndicatorInbound {
  std::variant<IndicatorWelcome, IndicatorStatus, IndicatorClipboardText, IndicatorIgnored> value;
  friend bool operator==(const IndicatorInbound&, const IndicatorInbound&) = default;
};

namespace IndicatorCodec {

std::vector<uint8_t> hello();
std::vector<uint8_t> encode(const IndicatorOutbound& message);
// Throws CodecViolation.
IndicatorInbound decode(std::span<const uint8_t> body);
// Throws CodecViolation.
IndicatorStatus status(const tovanremotedesktop::ipc::v1::IndicatorStatus& wire);

}  // namespace IndicatorCodec

}  // namespace trd::agent::shared
