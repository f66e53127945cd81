// Fuzzes the machine credential document as it comes back from the keychain. A document that
// reads must write again, and what is written must read back to the same credential.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "daemon/remote/machine_credential.h"

using namespace trd::daemon::remote;

namespace {
bool Same(const MachineCredential& a, const MachineCredential& b) {
  auto issued = [](const MachineCredential& c) {
    return c.IssuedAt ? c.IssuedAt->RoundTrip() : std::string();
  };
  return a.DeviceId == b.DeviceId && a.HostId == b.HostId && a.SiteId == b.SiteId &&
         a.Token->Token() == b.Token->Token() && issued(a) == issued(b) &&
         a.Relay.buffer() == b.Relay.buffer() && a.IceServers.size() == b.IceServers.size() &&
         a.Backend.has_value() == b.Backend.has_value() && a.AccessKey == b.AccessKey &&
         a.IsProtected() == b.IsProtected();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<MachineCredential> read =
      MachineCredentialFormat::Read(std::span(data, size));
  if (!read || !read->Backend) return 0;  // version 1 documents aren't written any more
  std::vector<uint8_t> buffer(MachineCredentialFormat::kMaxDocument);
  const trd::base::SecretBytes written = MachineCredentialFormat::Write(&*read, buffer);
  const std::optional<MachineCredential> again = MachineCredentialFormat::Read(written.Span());
  if (!again || !Same(*read, *again)) __builtin_trap();
  (void)LogText(*again);
  return 0;
}
