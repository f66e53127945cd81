#include "daemon/ipc/indicator_authorization.h"

#include "daemon/host/interop/failure.h"

namespace trd::daemon::ipc {

using host::interop::ArgumentException;

IndicatorAuthorization::IndicatorAuthorization(
    std::shared_ptr<platform::authorization::IAuthorizationServices> services)
    : services_(std::move(services)) {
  if (!services_) throw ArgumentException("services");
}

const boost::json::value* IndicatorAuthorization::Entry(const boost::json::object& dictionary,
                                                        std::string_view key) {
  return dictionary.if_contains(key);
}

std::optional<std::string> IndicatorAuthorization::Text(const boost::json::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

bool IndicatorAuthorization::Follows(std::string_view right, std::string_view rule) const {
  if (right.empty()) throw ArgumentException("right");
  if (rule.empty()) throw ArgumentException("rule");
  std::optional<boost::json::object> definition = services_->RightGet(right);
  if (!definition) return false;
  if (Text(Entry(*definition, "class")) != "rule") return false;
  const boost::json::value* named = Entry(*definition, "rule");
  if (std::optional<std::string> one = Text(named)) return *one == rule;
  if (named == nullptr || !named->is_array() || named->as_array().size() != 1) return false;
  return Text(&named->as_array()[0]) == rule;
}

bool IndicatorAuthorization::Register(std::string_view right, std::string_view rule) const {
  if (Follows(right, rule)) return true;
  services_->RightSet(right, rule);  // the database read back decides
  return Follows(right, rule);
}

bool IndicatorAuthorization::Holds(std::span<const uint8_t> authorization,
                                   std::string_view right) const {
  if (right.empty()) throw ArgumentException("right");
  if (authorization.size() != platform::authorization::kExternalFormBytes) return false;
  return services_->Holds(authorization, right);
}

}  // namespace trd::daemon::ipc
