// What the indicator's menu requests log: the events of the indicator supervision's log class
// that the menu writes.
#pragma once

#include <exception>
#include <string>

namespace trd::daemon::ipc {

class IIndicatorMenuLog {
 public:
  virtual ~IIndicatorMenuLog() = default;
  virtual void LogSupportFileRequested() const = 0;
  virtual void SupportFileNotMade(std::exception_ptr failure) const = 0;
  virtual void LogUninstallNotAuthorized() const = 0;
  virtual void LogUninstallStarted(const std::string& output) const = 0;
  virtual void UninstallNotStarted(const std::string& reason) const = 0;
  virtual void LogUninstallEnded(const std::string& output) const = 0;
};

}  // namespace trd::daemon::ipc
