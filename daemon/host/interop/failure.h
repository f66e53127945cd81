// The failure kinds the daemon raises and catches by kind, and their text forms.
//
// Every failure carries its sentence as its message. Callers catch by kind:
// `IoException` for file, descriptor, lock and "didn't start" failures, `AccessDeniedException`,
// `ProcessStartException`, `ArgumentException` (with the parameter's name) and
// `InvalidOperationException`. A lower-level cause is attached with std::throw_with_nested and
// shows in `FailureText`.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace trd::daemon::host::interop {

class IoException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AccessDeniedException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ProcessStartException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InvalidOperationException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A caller's fault. The message is the sentence when there is one, else the parameter's name.
class ArgumentException : public std::invalid_argument {
 public:
  ArgumentException(std::string message, std::string param_name)
      : std::invalid_argument(std::move(message)), param_name_(std::move(param_name)) {}
  explicit ArgumentException(std::string param_name)
      : std::invalid_argument("Value cannot be null or empty. (Parameter '" + param_name + "')"),
        param_name_(std::move(param_name)) {}
  const std::string& ParamName() const { return param_name_; }

 private:
  std::string param_name_;
};

class ArgumentOutOfRangeException : public ArgumentException {
 public:
  explicit ArgumentOutOfRangeException(std::string param_name)
      : ArgumentException("Specified argument was out of the range of valid values. (Parameter '" +
                              param_name + "')",
                          param_name) {}
  ArgumentOutOfRangeException(std::string message, std::string param_name)
      : ArgumentException(std::move(message), std::move(param_name)) {}
};

// The unqualified type name of a failure ("IoException"), as the daemon's last line prints it.
std::string FailureTypeName(const std::exception& failure);

// The failure's full text: type name, ": ", message, then " ---> " and the same for each nested
// cause. Used after a log message and nowhere else.
std::string FailureText(const std::exception& failure);
std::string FailureText(const std::exception_ptr& failure);

}  // namespace trd::daemon::host::interop
