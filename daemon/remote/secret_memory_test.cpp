// What the credential's secrets leave behind in freed memory. While a test watches, every block
// is looked into for the secret's bytes just before it is freed, whichever way it is freed:
// operator delete, free, or OpenSSL's OPENSSL_free (which frees through free unless OpenSSL's
// memory functions are replaced). A block the kit's wiping types release is all zeros by then;
// a block of ordinary memory still holds what it held.
#include <malloc.h>
#include <string.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>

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

void Inspect(const void* block) {
  if (block == nullptr || !watching.load(std::memory_order_acquire)) return;
  const std::size_t size = ::malloc_usable_size(const_cast<void*>(block));
  for (const Needle& n : needles) {
    if (n.size != 0 && ::memmem(block, size, n.data, n.size) != nullptr) ++found;
  }
}

}  // namespace

#ifdef TRD_SANITIZE
// AddressSanitizer owns malloc and free (operator delete too): its free hook sees every block
// just before it is freed.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
void MallocHook(const volatile void*, std::size_t) {}
void FreeHook(const volatile void* p) { Inspect(const_cast<const void*>(p)); }
// It takes both hooks or neither.
const bool hooked = __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook) != 0;
}  // namespace
#else
// The program's free, which operator delete, the C library's callers and OpenSSL's CRYPTO_free
// all reach, looks into the block and hands it to the C library's own.
extern "C" void __libc_free(void*);
extern "C" void free(void* p) noexcept {
  Inspect(p);
  __libc_free(p);
}
namespace {
const bool hooked = true;
}  // namespace
#endif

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

// Keeps the compiler from taking a block that is written and freed for one never made.
void Escape(const void* p) { asm volatile("" : : "g"(p) : "memory"); }

// A plain copy of the key's text, freed each way the programs free memory, is found: the watch
// sees what it is meant to see.
TEST(SecretMemory, APlainCopyOfTheKeyFreedAnyWayIsFound) {
  ASSERT_TRUE(hooked);
  const std::string key = "bWFjLWtleS1vZi10aGUtdGVzdC0xMjM0NTY3ODkwYWI=";
  const std::vector<std::pair<const char*, std::function<void()>>> frees = {
      {"operator delete",
       [&] {
         auto* copy = new std::string(key + " ");
         Escape(copy->data());
         delete copy;
       }},
      {"free",
       [&] {
         char* copy = static_cast<char*>(std::malloc(key.size() + 16));
         std::memcpy(copy, key.data(), key.size());
         Escape(copy);
         std::free(copy);
       }},
      {"OPENSSL_free",
       [&] {
         char* copy = OPENSSL_strndup(key.data(), key.size());
         Escape(copy);
         OPENSSL_free(copy);
       }},
  };
  for (const auto& [way, release] : frees) {
    SCOPED_TRACE(way);
    FreedCopies copies({}, key);
    release();
    EXPECT_GE(copies.Stop(), 1);
  }
}

TEST(SecretMemory, TheCredentialsMacKeyLeavesNoCopyInFreedMemory) {
  ASSERT_TRUE(hooked);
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
