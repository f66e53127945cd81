#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/posix_files.h"
#include "base/secret_bytes.h"
#include "platform/authorization/authorization_services.h"

namespace trd::platform::authorization {

namespace json = boost::json;

namespace {

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::string DigestName(std::span<const uint8_t> form) {
  uint8_t digest[32];
  unsigned int length = 0;
  if (EVP_Digest(form.data(), form.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != sizeof digest) {
    return {};
  }
  return Hex(digest);
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

AuthorizationStore::AuthorizationStore(std::string folder, uid_t owner, Clock clock,
                                       PasswordCheck check_password)
    : folder_(std::move(folder)),
      owner_(owner),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      check_password_(check_password ? std::move(check_password) : PasswordCheck(CheckPassword)) {}

bool AuthorizationStore::ValidRightName(std::string_view right) {
  if (right.empty() || right.size() > 255 || right.front() == '.') return false;
  for (char c : right) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool AuthorizationStore::Trusted(const std::string& path, bool directory) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != owner_) return false;
  return directory ? S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0
                   : S_ISREG(st.st_mode) && (st.st_mode & 022) == 0;
}

bool AuthorizationStore::EnsureFolder(const std::string& path) const {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return Trusted(path, true);
}

bool AuthorizationStore::WriteFile(const std::string& folder, const std::string& name,
                                   const std::string& text) const {
  if (!EnsureFolder(folder_) || !EnsureFolder(folder)) return false;
  const std::string part = folder + "/" + name + ".part";
  base::UniqueDescriptor fd(
      ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  bool ok = ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd.Get()) == 0;
  ok = ::close(fd.Release()) == 0 && ok;
  if (ok) ok = ::rename(part.c_str(), (folder + "/" + name).c_str()) == 0;
  if (!ok) {
    ::unlink(part.c_str());
    return false;
  }
  base::UniqueDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && ::fsync(dir.Get()) == 0;
}

std::optional<std::string> AuthorizationStore::ReadFile(const std::string& path) const {
  base::UniqueDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner_ ||
      (st.st_mode & 022) != 0) {
    return std::nullopt;
  }
  std::string text;
  if (base::ReadUpTo(fd.Get(), 65536, text) != 0 || text.size() > 65536) return std::nullopt;
  return text;
}

std::optional<json::object> AuthorizationStore::RightGet(std::string_view right) {
  if (!ValidRightName(right)) return std::nullopt;
  const std::string rights = folder_ + "/rights";
  if (!Trusted(folder_, true) || !Trusted(rights, true)) return std::nullopt;
  std::optional<std::string> text = ReadFile(rights + "/" + std::string(right));
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  json::value definition = json::parse(*text, ec);
  if (ec || !definition.is_object()) return std::nullopt;
  return definition.as_object();
}

bool AuthorizationStore::RightSet(std::string_view right, std::string_view rule) {
  if (!ValidRightName(right) || rule.empty()) return false;
  json::object definition{{"class", "rule"}, {"rule", json::array{json::string(rule)}}};
  return WriteFile(folder_ + "/rights", std::string(right), json::serialize(definition) + "\n");
}

bool AuthorizationStore::Holds(std::span<const uint8_t> external_form, std::string_view right) {
  if (external_form.size() != kExternalFormBytes || !ValidRightName(right)) return false;
  const std::string granted = folder_ + "/granted";
  if (!Trusted(folder_, true) || !Trusted(granted, true)) return false;
  const std::string name = DigestName(external_form);
  if (name.empty()) return false;
  std::optional<std::string> text = ReadFile(granted + "/" + name);
  if (!text) return false;
  boost::system::error_code ec;
  json::value record = json::parse(*text, ec);
  if (ec || !record.is_object()) return false;
  const json::object& r = record.as_object();
  const json::value* held = r.if_contains("right");
  const json::value* expires = r.if_contains("expires");
  if (held == nullptr || !held->is_string() || held->as_string() != right) return false;
  if (expires == nullptr || !expires->is_int64()) return false;
  return UnixSeconds(clock_()) < expires->as_int64();
}

void AuthorizationStore::RemoveExpired(std::chrono::system_clock::time_point now) const {
  const std::string granted = folder_ + "/granted";
  if (!Trusted(granted, true)) return;
  DIR* dir = ::opendir(granted.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> expired;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() != 64) continue;
    std::optional<std::string> text = ReadFile(granted + "/" + name);
    if (!text) continue;
    boost::system::error_code ec;
    json::value record = json::parse(*text, ec);
    const json::value* expires =
        !ec && record.is_object() ? record.as_object().if_contains("expires") : nullptr;
    if (expires != nullptr && expires->is_int64() && expires->as_int64() <= UnixSeconds(now)) {
      expired.push_back(name);
    }
  }
  ::closedir(dir);
  for (const std::string& name : expired) ::unlink((granted + "/" + name).c_str());
}

bool AuthorizationStore::IsAdministrator(const std::string& user) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return false;
  }
  const gid_t primary = pw.pw_gid;
  std::vector<char> group_buffer(65536);
  group gr{};
  group* admins = nullptr;
  if (::getgrnam_r(kAdministratorGroup, &gr, group_buffer.data(), group_buffer.size(), &admins) !=
          0 ||
      !admins) {
    return false;
  }
  if (admins->gr_gid == primary) return true;
  for (char** member = admins->gr_mem; member && *member; ++member) {
    if (user == *member) return true;
  }
  return false;
}

ExternalForm AuthorizationStore::Obtain(std::string_view right, const std::string& user,
                                        const std::string& password,
                                        std::chrono::seconds lifetime) {
  std::optional<json::object> definition = RightGet(right);
  const json::value* rule = definition ? definition->if_contains("rule") : nullptr;
  const json::value* kind = definition ? definition->if_contains("class") : nullptr;
  auto names_admin_rule = [](const json::value& v) {
    if (v.is_string()) return v.as_string() == kAdministratorRule;
    return v.is_array() && v.as_array().size() == 1 && v.as_array()[0].is_string() &&
           v.as_array()[0].as_string() == kAdministratorRule;
  };
  if (!kind || !kind->is_string() || kind->as_string() != "rule" || !rule ||
      !names_admin_rule(*rule)) {
    throw AuthorizationDenied("The right " + std::string(right) +
                              " isn't granted by an administrator's password here.");
  }
  if (lifetime.count() <= 0) throw AuthorizationDenied("The lifetime must be positive.");
  if (user.empty() || !IsAdministrator(user) || !check_password_(user, password)) {
    // One answer for every refusal of the person, so it tells nobody which part failed.
    throw AuthorizationDenied("The name and password of an administrator are needed.");
  }
  ExternalForm form{};
  if (RAND_bytes(form.data(), static_cast<int>(form.size())) != 1) {
    throw AuthorizationDenied("No authorization could be made: no random bytes.");
  }
  const auto now = clock_();
  RemoveExpired(now);
  json::object record{{"right", std::string(right)},
                      {"user", user},
                      {"expires", UnixSeconds(now) + lifetime.count()}};
  if (!WriteFile(folder_ + "/granted", DigestName(form), json::serialize(record) + "\n")) {
    base::SecureZero(form);
    throw AuthorizationDenied("The authorization couldn't be recorded.");
  }
  return form;
}

}  // namespace trd::platform::authorization
