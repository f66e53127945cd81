#pragma once

// Holds the display awake while capture runs: one display-sleep assertion,
// taken and let go in call order on a serial queue of its own.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "agent/shared/helper_log.h"
#include "base/serial_queue.h"
#include "platform/power/power_assertions.h"

namespace trd::agent::capture {

class PowerAsserting {
 public:
  virtual ~PowerAsserting() = default;
  virtual void acquire() = 0;
  virtual void release() = 0;
};

// A refused assertion: the facility's return code.
struct IOReturnError {
  int32_t code = 0;
  friend bool operator==(const IOReturnError&, const IOReturnError&) = default;
};

class SystemPowerAssertion final : public PowerAsserting {
 public:
  static constexpr char kAssertionName[] =
      "Tovan Remote Desktop is capturing the screen for a remote session";
  using Create = std::function<std::variant<uint32_t, IOReturnError>()>;
  using ReleaseAssertion = std::function<int32_t(uint32_t)>;

  // Over the platform's assertions (which must outlive the object's queue work).
  SystemPowerAssertion(std::shared_ptr<platform::power::PowerAssertions> assertions,
                       shared::HelperLog& log);
  ~SystemPowerAssertion() override;

  void acquire() override;
  void release() override;

 private:
  struct HeldAssertion {
    std::mutex mutex;
    std::optional<uint32_t> id;
  };
  static void ReleaseWork(const std::shared_ptr<HeldAssertion>& held,
                          const ReleaseAssertion& releaseAssertion);

  std::shared_ptr<HeldAssertion> held_ = std::make_shared<HeldAssertion>();
  Create create_;
  ReleaseAssertion releaseAssertion_;
  std::shared_ptr<base::SerialQueue> queue_;
  shared::HelperLog& log_;
};

}  // namespace trd::agent::capture
