#include "daemon/host/interop/failure.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace trd::daemon::host::interop {

std::string FailureTypeName(const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Nested wrappers made by std::throw_with_nested are named for the class they wrap.
  constexpr std::string_view kNested = "std::_Nested_exception<";
  if (name.starts_with(kNested) && name.ends_with(">")) {
    name = name.substr(kNested.size(), name.size() - kNested.size() - 1);
  }
  if (name.starts_with("std::")) return name;
  size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

namespace {

void AppendFailure(std::string& out, const std::exception& failure, int depth) {
  if (depth > 0) out += " ---> ";
  out += FailureTypeName(failure);
  out += ": ";
  out += failure.what();
  if (depth >= 16) return;
  try {
    std::rethrow_if_nested(failure);
  } catch (const std::exception& inner) {
    AppendFailure(out, inner, depth + 1);
  } catch (...) {
    out += " ---> (unknown failure)";
  }
}

}  // namespace

std::string FailureText(const std::exception& failure) {
  std::string out;
  AppendFailure(out, failure, 0);
  return out;
}

std::string FailureText(const std::exception_ptr& failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return FailureText(e);
  } catch (...) {
    return "(unknown failure)";
  }
}

}  // namespace trd::daemon::host::interop
