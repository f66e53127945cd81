// The system's authorization services as the daemon uses them: a database of rights, each
// defined by the rule that grants it, and authorizations handed over in their 32-byte
// external form, which hold a right or don't.
//
// Here the database is a root-only folder of the stand-in's (`AuthorizationStore`):
//
//   rights/<right>      the right's definition, a JSON dictionary such as
//                       {"class":"rule","rule":"authenticate-admin-nonshared"}
//   granted/<digest>    one issued authorization: {"right":...,"user":...,"expires":<unix s>},
//                       named by the SHA-256 of its external form (the form itself is kept
//                       nowhere)
//
// An authorization is issued only by `Obtain`, for a right that follows the rule
// "authenticate-admin-nonshared", to an administrator (a member of the "sudo" group) who gave
// that administrator's own password, checked through PAM; who runs the obtaining program
// counts for nothing. `Holds` answers yes only for a recorded, unexpired authorization of that
// very right. Every folder and file must be the owner's and writable by nobody else, else it
// is not read.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace trd::platform::authorization {

inline constexpr size_t kExternalFormBytes = 32;
using ExternalForm = std::array<uint8_t, kExternalFormBytes>;

class IAuthorizationServices {
 public:
  virtual ~IAuthorizationServices() = default;
  // The right's definition; none when it isn't defined or can't be read.
  virtual std::optional<boost::json::object> RightGet(std::string_view right) = 0;
  // Defines the right as following the rule named `rule`; whether it was written.
  virtual bool RightSet(std::string_view right, std::string_view rule) = 0;
  // Whether the authorization of `external_form` holds `right`, asking nobody.
  virtual bool Holds(std::span<const uint8_t> external_form, std::string_view right) = 0;
};

// A refused `Obtain`; the text is the sentence shown to the person.
class AuthorizationDenied : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AuthorizationStore final : public IAuthorizationServices {
 public:
  static constexpr const char* kDefaultFolder = "/var/db/authorization";
  static constexpr const char* kAdministratorRule = "authenticate-admin-nonshared";
  static constexpr const char* kAdministratorGroup = "sudo";
  static constexpr std::chrono::seconds kDefaultLifetime{300};

  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Checks `user`'s password; the PAM check by default.
  using PasswordCheck = std::function<bool(const std::string& user, const std::string& password)>;

  explicit AuthorizationStore(std::string folder = kDefaultFolder, uid_t owner = 0,
                              Clock clock = nullptr, PasswordCheck check_password = nullptr);

  std::optional<boost::json::object> RightGet(std::string_view right) override;
  bool RightSet(std::string_view right, std::string_view rule) override;
  bool Holds(std::span<const uint8_t> external_form, std::string_view right) override;

  // Issues an authorization of `right` to the administrator `user`, who proved it with
  // `password`, valid for `lifetime`. Raises `AuthorizationDenied`: the right isn't defined
  // with the administrator rule, the user isn't an administrator, the password is wrong, or the
  // record can't be written.
  ExternalForm Obtain(std::string_view right, const std::string& user, const std::string& password,
                      std::chrono::seconds lifetime = kDefaultLifetime);

  // Whether `user` is a member of the administrators' group (its primary group included).
  static bool IsAdministrator(const std::string& user);
  // The PAM check of the stand-in's own service ("trd-authorization", from the stand-in's
  // configuration folder), authentication and account both.
  static bool CheckPassword(const std::string& user, const std::string& password);
  // Right names are kept to [A-Za-z0-9._-], at most 255, not starting with "."; others are
  // never looked up.
  static bool ValidRightName(std::string_view right);

  const std::string& folder() const { return folder_; }

 private:
  bool Trusted(const std::string& path, bool directory) const;
  bool EnsureFolder(const std::string& path) const;
  bool WriteFile(const std::string& folder, const std::string& name, const std::string& text) const;
  std::optional<std::string> ReadFile(const std::string& path) const;
  void RemoveExpired(std::chrono::system_clock::time_point now) const;

  std::string folder_;
  uid_t owner_;
  Clock clock_;
  PasswordCheck check_password_;
};

}  // namespace trd::platform::authorization
