// Range checks of the agent's messages: a message that passes is safe for the
// daemon's sinks to act on as it stands.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Ipc/local_ipc.pb.h"

namespace trd::daemon::ipc {

namespace pb = ::tovanremotedesktop::ipc::v1;

// The NAL unit types of an Annex B access unit, in order: units start after a
// 00 00 01 start code (a four-byte code is found through its last three bytes)
// and run to the next start code with trailing zero bytes dropped; empty units
// are skipped; bytes before the first start code belong to no unit.
std::vector<uint8_t> NalTypes(std::span<const uint8_t> access_unit);

struct HelperMessages {
  // Whether the envelope's values are in range; `hello` and an empty envelope
  // never are.
  static bool InRange(const pb::HelperToService& message);
  // Faults 1 to 9, none twice; an empty list passes.
  static bool HealthInRange(const pb::HelperHealth& health);
  // H.264; even width 2..4096, even height 2..2304; encoder 0..2.
  static bool FormatInRange(const pb::VideoFormat& format);
  // At least one NAL unit, and `keyframe` exactly when one of them is an IDR slice.
  static bool FrameInRange(const pb::VideoFrame& frame);
  // Desktop 1..4 and a sequence other than 0.
  static bool DesktopInRange(const pb::DesktopChanged& desktop);
};

}  // namespace trd::daemon::ipc
