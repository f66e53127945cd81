// A unique temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace trd::daemon::host::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trd-host-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path_ = made;
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Gives the file an ACL entry for user 65534; false when the file system has no ACLs.
inline bool AddNamedUserAcl(const std::string& path) {
  acl_t acl = ::acl_from_text("u::rwx,u:65534:r-x,g::r-x,m::r-x,o::r-x");
  if (acl == nullptr) return false;
  bool ok = ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) == 0;
  ::acl_free(acl);
  return ok;
}

}  // namespace trd::daemon::host::testing
