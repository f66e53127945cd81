#pragma once

// Power assertions of the platform: while one of type "PreventUserIdleDisplaySleep"
// is held, the display does not blank or sleep for lack of user activity.
// The Linux implementation holds the X screen saver (and with it DPMS) off;
// the recording fake keeps a log of calls for tests.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace trd::platform::power {

inline constexpr char kPreventUserIdleDisplaySleep[] = "PreventUserIdleDisplaySleep";
inline constexpr uint32_t kAssertionLevelOn = 255;

// Return codes of the facility; 0 is success.
enum Return : int32_t {
  kReturnSuccess = 0,
  kReturnBadArgument = -2,  // unknown type or level
  kReturnNotAttached = -3,  // no display server to hold off
  kReturnNotFound = -4,     // no such assertion
};

using AssertionId = uint32_t;

class PowerAssertions {
 public:
  virtual ~PowerAssertions() = default;
  // Gives the new assertion's id, or a non-zero return code.
  virtual std::variant<AssertionId, int32_t> CreateWithName(const std::string& type, uint32_t level,
                                                            const std::string& name) = 0;
  virtual int32_t Release(AssertionId id) = 0;
};

// Holds the screen saver of an X display off for each assertion, through a
// connection of its own (the server ends the suspension if it closes).
class X11PowerAssertions : public PowerAssertions {
 public:
  explicit X11PowerAssertions(std::string display_name = "");
  ~X11PowerAssertions() override;
  std::variant<AssertionId, int32_t> CreateWithName(const std::string& type, uint32_t level,
                                                    const std::string& name) override;
  int32_t Release(AssertionId id) override;

 private:
  struct Held;
  const std::string display_name_;
  std::mutex mutex_;
  AssertionId next_id_ = 1;
  std::unordered_map<AssertionId, std::unique_ptr<Held>> held_;
};

// Records every call; `refuse_with` makes creation fail with that code.
class RecordingPowerAssertions : public PowerAssertions {
 public:
  struct Call {
    enum Kind { kCreate, kRelease } kind;
    std::string type;
    uint32_t level = 0;
    std::string name;
    AssertionId id = 0;
  };
  std::variant<AssertionId, int32_t> CreateWithName(const std::string& type, uint32_t level,
                                                    const std::string& name) override;
  int32_t Release(AssertionId id) override;

  void RefuseWith(int32_t code);
  std::vector<Call> calls() const;
  // Assertions created and not released.
  int held() const;

 private:
  mutable std::mutex mutex_;
  int32_t refuse_with_ = kReturnSuccess;
  AssertionId next_id_ = 100;
  std::vector<Call> calls_;
  std::vector<AssertionId> held_;
};

}  // namespace trd::platform::power
