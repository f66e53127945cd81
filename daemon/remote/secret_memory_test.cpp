// What the credential's secrets leave behind in freed memory. The program's operator delete is
// replaced by one that, while a test watches, looks into every block before it is freed for
// the secret's bytes: a block the kit's wiping types release is all zeros by then, a block of
// ordinary memory still holds what it held.
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "daemon/remote/machine_credential.h"

namespace {

struct Needle {
  const void* data = nullptr;
  std::size_t size = 0;
};

std::atomic<bool> watching{false};
Needle needles[2];
std::atomic<int> found{0};

void Inspect(void* block) {
  if (block == nullptr || !watching.load(std::memory_order_acquire)) return;
  const std::size_t size = ::malloc_usable_size(block);
  for (const Needle& n : needles) {
    if (n.size != 0 && ::memmem(block, size, n.data, n.size) != nullptr) ++found;
  }
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace trd::daemon::remote {
namespace {

// Watches the blocks freed while it lives for `secret`'s bytes and `text`.
class FreedCopies {
 public:
  FreedCopies(std::span<const uint8_t> secret, std::string_view text) {
    needles[0] = {secret.data(), secret.size()};
    needles[1] = {text.data(), text.size()};
    found = 0;
    watching.store(true, std::memory_order_release);
  }
  ~FreedCopies() { Stop(); }
  int Stop() {
    watching.store(false, std::memory_order_release);
    return found.load();
  }
};

TEST(SecretMemory, TheCredentialsMacKeyLeavesNoCopyInFreedMemory) {
  MachineCredential c;
  c.DeviceId = "aa:bb:cc:dd:ee:01";
  c.Token = std::make_shared<const BearerCredential>("bearer-token-1");
  c.HostId = "host-1";
  c.Relay = boost::urls::url("wss://relay.example.com/v1/agent/connect");
  IceServer s;
  s.Urls = {"stun:stun.example.com:3478"};
  c.IceServers.push_back(s);
  c.Backend = boost::urls::url("https://api.example.com/");
  c.AccessKey = AccessKey::Derive(std::vector<uint8_t>(16, 7), c.DeviceId);
  const std::array<uint8_t, 32> mac = c.AccessKey->MacKey;
  std::vector<uint8_t> buffer(MachineCredentialFormat::kMaxDocument);
  // The key's text as the document holds it.
  std::string mac_text(MachineCredentialFormat::Write(&c, buffer).View());
  mac_text = mac_text.substr(mac_text.find("\"macKey\":\"") + 10, 44);

  // The document written (and read back by the writer's own check), then read.
  FreedCopies copies(std::span<const uint8_t>(mac).first(8), mac_text);
  std::optional<MachineCredential> back;
  {
    base::SecretBytes document = MachineCredentialFormat::Write(&c, buffer);
    back = MachineCredentialFormat::Read(document.Span());
  }
  EXPECT_EQ(copies.Stop(), 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AccessKey->MacKey, mac);
}

}  // namespace
}  // namespace trd::daemon::remote
