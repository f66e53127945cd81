// Fuzzes the backend's small answers: the audit upload's acknowledgement and the access key's
// record. No input may crash; a member is found only in an answer within the size limit.
#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/remote/small_answer.h"

using trd::daemon::remote::SmallAnswer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  uint64_t through = 0;
  const SmallAnswer::Verdict acknowledged =
      SmallAnswer::ReadUInt64(bytes, "acknowledgedThrough", through);
  bool required = false;
  const SmallAnswer::Verdict recorded = SmallAnswer::ReadBool(bytes, "accessKeyRequired", required);
  const bool too_long = size > SmallAnswer::kMaxBytes;
  for (SmallAnswer::Verdict v : {acknowledged, recorded}) {
    if ((v == SmallAnswer::Verdict::TooLong) != too_long) __builtin_trap();
  }
  return 0;
}
