// The system's named values, as its sysctl names give them, read from where Linux keeps them:
//
//   "kern.osproductversion"  VERSION_ID of /etc/os-release          (for example "12")
//   "kern.osversion"         BUILD_ID of /etc/os-release, else the kernel's release
//   "hw.model"               the machine's DMI product name, where it is readable
//
// and the boot time from the kernel's "btime" in /proc/stat. A name the system doesn't have,
// or a value that can't be read, gives none. The sources are files, so tests name their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trd::platform::sysctl {

struct SysctlSources {
  std::string os_release = "/etc/os-release";
  std::string dmi_model = "/sys/class/dmi/id/product_name";
  std::string proc_stat = "/proc/stat";
  // Empty: the running kernel's release (uname).
  std::string kernel_release;
};

// The value's bytes (a file's value without its line end), or none.
std::optional<std::string> ByName(std::string_view name, const SysctlSources& sources = {});

// The boot time in whole seconds since 1970-01-01 UTC, or none.
std::optional<int64_t> BootTimeSeconds(const SysctlSources& sources = {});

// One value of an os-release text (`KEY=value`, the value unquoted as the format allows), or
// none when the key is missing.
std::optional<std::string> OsReleaseValue(std::string_view text, std::string_view key);

}  // namespace trd::platform::sysctl
