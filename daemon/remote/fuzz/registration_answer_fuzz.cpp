// Fuzzes what the backend controls in a registration: the answer's status and body. The first
// two bytes choose the status (100 to 599), the rest is the body. Whatever the input, the
// reader gives one of its kinds, and a registered device holds only what the contract admits.
#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/remote/registration_contract.h"

using namespace trd::daemon::remote;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int status = 100 + ((data[0] << 8 | data[1]) % 500);
  const RegistrationAnswer answer =
      RegistrationAnswer::Parse(status, std::span(data + 2, size - 2));
  if (answer.Kind == RegistrationAnswerKind::Registered) {
    const RegisteredDevice& d = *answer.Device;
    if (status != 201 || !RemoteContract::IsDeviceId(d.DeviceId) || !d.Token ||
        !RemoteContract::IsHeaderToken(d.Token->Token(), 4096) ||
        !RemoteContract::IsRelayUrl(d.Relay, false) || d.IceServers.size() > 8) {
      __builtin_trap();
    }
    for (const IceServer& s : d.IceServers) {
      if (s.Urls.empty() || s.Urls.size() > 8) __builtin_trap();
      for (const auto& u : s.Urls) {
        if (!RemoteContract::IsIceUrl(u)) __builtin_trap();
      }
    }
    (void)LogText(d);
  } else if (answer.Kind == RegistrationAnswerKind::Rejected && (status < 400 || status > 499)) {
    __builtin_trap();
  }
  return 0;
}
