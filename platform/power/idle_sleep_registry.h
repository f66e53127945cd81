#pragma once

// The system's idle-sleep assertions and user-activity declarations, as the daemon takes
// them: kept in a root-only registry folder, one file per held assertion, that a person or a
// test reads to see which assertions are held, by whom and since when:
//
//   /run/com.qk.vrx.remote-desktop/power-assertions/<id>
//     type=PreventUserIdleSystemSleep
//     level=255
//     name=A Tovan Remote Desktop session is connected.
//     since=2026-01-02T03:04:05.6789012+00:00
//     pid=1234
//
// An assertion lasts until it is released or its process ends.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/power/power_assertions.h"

namespace trd::platform::power {

inline constexpr char kPreventUserIdleSystemSleep[] = "PreventUserIdleSystemSleep";
inline constexpr char kUserIsActive[] = "UserIsActive";
// The registry folder can't be made or isn't root's alone.
inline constexpr int32_t kReturnNotPermitted = -5;

struct HeldAssertion {
  AssertionId id = 0;
  std::string type;
  uint32_t level = 0;
  std::string name;
  std::string since;  // the round-trip UTC text
  pid_t pid = 0;
  friend bool operator==(const HeldAssertion&, const HeldAssertion&) = default;
};

class IdleSleepRegistry {
 public:
  static constexpr std::string_view kDefaultFolder =
      "/run/com.qk.vrx.remote-desktop/power-assertions";

  // `owner` must own the folder, which nobody else may use.
  explicit IdleSleepRegistry(std::string folder = std::string(kDefaultFolder), uid_t owner = 0);

  // An assertion of "PreventUserIdleSystemSleep" or "PreventUserIdleDisplaySleep" at level 255
  // (on). Gives its id, or a non-zero return code.
  std::variant<AssertionId, int32_t> CreateWithName(const std::string& type, uint32_t level,
                                                    const std::string& name);
  // Declares that a local user is active (which turns a sleeping display on): an assertion of
  // type "UserIsActive".
  std::variant<AssertionId, int32_t> DeclareUserActivity(const std::string& name);
  int32_t Release(AssertionId id);

  // What is held now, by processes that still run, in id order.
  std::vector<HeldAssertion> Held() const;
  const std::string& Folder() const { return folder_; }

 private:
  std::variant<AssertionId, int32_t> Add(const std::string& type, uint32_t level,
                                         const std::string& name);
  bool FolderUsable() const;

  std::string folder_;
  uid_t owner_;
  std::mutex mutex_;
  AssertionId next_id_ = 1;
};

}  // namespace trd::platform::power
