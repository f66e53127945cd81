#pragma once

#include <stdexcept>
#include <string>

namespace trd::daemon::sessions {

// A programming error in a call: a missing or malformed argument, named.
class ArgumentError : public std::invalid_argument {
 public:
  ArgumentError(std::string param, const std::string& message = "Value is missing or malformed.")
      : std::invalid_argument(message), param_(std::move(param)) {}
  const std::string& ParamName() const { return param_; }

 private:
  std::string param_;
};

// An argument outside the values the callee accepts.
class ArgumentOutOfRangeError : public std::out_of_range {
 public:
  ArgumentOutOfRangeError(std::string param, const std::string& message = "Value is out of range.")
      : std::out_of_range(message), param_(std::move(param)) {}
  const std::string& ParamName() const { return param_; }

 private:
  std::string param_;
};

}  // namespace trd::daemon::sessions
