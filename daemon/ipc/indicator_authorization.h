// The uninstall right in the authorization database: kept registered with the rule that asks
// an administrator's password no other prompt shares, checked to still follow exactly that
// rule, and the authorization an indicator hands over checked to hold it, asking nobody.
// Every failure of the authorization services is a "no"; only missing arguments raise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/authorization/authorization_services.h"

namespace trd::daemon::ipc {

class IndicatorAuthorization {
 public:
  static constexpr const char* kUninstallRight = "com.qk.vrx.remote-desktop.uninstall";
  static constexpr const char* kUninstallRule = "authenticate-admin-nonshared";

  // A missing database is an argument error ("services").
  explicit IndicatorAuthorization(
      std::shared_ptr<platform::authorization::IAuthorizationServices> services);

  // The right's definition has class "rule" and names exactly `rule`. An empty right or rule
  // is an argument error ("right", then "rule").
  bool Follows(std::string_view right, std::string_view rule) const;
  // Sets the rule unless the right already follows it; whether it follows afterwards, as the
  // database reads back.
  bool Register(std::string_view right, std::string_view rule) const;
  // A 32-byte external form that holds the right; other lengths are no.
  bool Holds(std::span<const uint8_t> authorization, std::string_view right) const;

  // The value under `key`, or none; the value's text when it is a string.
  static const boost::json::value* Entry(const boost::json::object& dictionary,
                                         std::string_view key);
  static std::optional<std::string> Text(const boost::json::value* value);

 private:
  std::shared_ptr<platform::authorization::IAuthorizationServices> services_;
};

}  // namespace trd::daemon::ipc
