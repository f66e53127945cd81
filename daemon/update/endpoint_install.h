// Whether the maker's desktop app (the companion of "companion.sock") is installed, and what
// follows from a series of looks: when the app has been removed for good, the agent removes
// itself too.
//
// A look trusts the applications folder only when nobody but root and the administrators'
// group can change it: owned by root, not writable by others, writable by its group only for
// root's group or the administrators' (the "sudo" group here), and no access control list that
// grants anyone more. The app must be a plain folder whose bundle identifier is the
// companion's. Anything else is Unknown, which never counts as missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/update/system_tool.h"

namespace trd::daemon::update {

enum class EndpointPresence : int32_t { Present = 0, Absent = 1, Unknown = 2 };
std::string_view LogName(EndpointPresence presence);

enum class EndpointRemovalStep : int32_t {
  Nothing = 0,
  FirstSeen = 1,  // seen for the first time: remember it
  Remove = 2,     // missing long enough, and new sessions are held off: start the uninstall
};

// Where it is remembered that the app was seen ("endpoint-seen"). Both operations raise
// `IoException` when the store fails.
class IEndpointSeenStore {
 public:
  virtual ~IEndpointSeenStore() = default;
  virtual bool Read() = 0;
  virtual void Write(std::chrono::system_clock::time_point instant) = 0;
};

struct EndpointInstall {
  static constexpr std::string_view kFolder = "/Applications";
  static constexpr std::string_view kApp = "Tovan Endpoint.app";
  static constexpr std::string_view kBundleIdentifier = "com.qk.vrx.standard-desktop";

  struct Where {
    std::string folder = std::string(kFolder);
    uint32_t owner = 0;
    // Groups that may have write access to the folder: root's and the administrators'.
    std::vector<uint32_t> groups = DefaultGroups();
    // The property-list tool and the runner it is run with.
    std::string plutil;
    ToolRunner run;
  };
  // Root's group and the group of the machine's administrators ("sudo"), when there is one.
  static std::vector<uint32_t> DefaultGroups();

  // One look. Failures of the status calls other than a missing entry raise the failing
  // call's `IoException` ("fstat", "acl_get_fd", "fstatat"...).
  static EndpointPresence Look(const Where& where);
};

// The series of looks: the app is removed only after it was seen, then missed 7 looks in a
// row, and only once new sessions are held off.
class EndpointRemoval {
 public:
  static constexpr int kMissingLooks = 7;

  explicit EndpointRemoval(bool seen) : seen_(seen) {}

  // `hold_sessions` tries to hold new sessions off and tells whether they are held; it is
  // asked only at the 7th missing look and after (each missing look asks again).
  EndpointRemovalStep Look(EndpointPresence presence, const std::function<bool()>& hold_sessions);

  bool Seen() const { return seen_; }
  int Missing() const { return missing_; }

 private:
  bool seen_;
  int missing_ = 0;
};

}  // namespace trd::daemon::update
