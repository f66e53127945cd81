#include "daemon/support/sealed_box.h"

#include <dlfcn.h>

#include <cstdio>

#include <array>
#include <mutex>

#include "daemon/host/interop/failure.h"
#include "daemon/support/support_interop.h"
#include "daemon/support/support_summary.h"

#ifndef TRD_SUPPORT_FILE_PUBLIC_KEY
#error "TRD_SUPPORT_FILE_PUBLIC_KEY is set by the build"
#endif

namespace trd::daemon::support {

namespace {

using InitFunction = int (*)();
using SizeFunction = size_t (*)();
using SealFunction = int (*)(unsigned char*, const unsigned char*, unsigned long long,
                             const unsigned char*);

struct Functions {
  InitFunction init = nullptr;
  SizeFunction public_key_bytes = nullptr;
  SizeFunction seal_bytes = nullptr;
  SealFunction seal = nullptr;
};

// The process's one binding: the folder named by `LoadOnlyFromTheInstall`, then the loaded
// library's symbols. Concurrent first calls meet at the lock; the library is loaded once.
struct Binding {
  std::mutex mutex;
  std::optional<std::string> folder;
  bool bound = false;
  Functions functions;
};

Binding& TheBinding() {
  static Binding binding;
  return binding;
}

const Functions& Bound() {
  Binding& b = TheBinding();
  std::lock_guard lock(b.mutex);
  if (b.bound) return b.functions;
  if (!b.folder) {
    throw LibraryNotFoundException("libsodium isn't bound to the install's copy of it.");
  }
  std::optional<void*> handle = SodiumLibrary::Resolve(SodiumLibrary::kName, *b.folder);
  Functions f;
  f.init = reinterpret_cast<InitFunction>(::dlsym(*handle, "sodium_init"));
  f.public_key_bytes =
      reinterpret_cast<SizeFunction>(::dlsym(*handle, "crypto_box_publickeybytes"));
  f.seal_bytes = reinterpret_cast<SizeFunction>(::dlsym(*handle, "crypto_box_sealbytes"));
  f.seal = reinterpret_cast<SealFunction>(::dlsym(*handle, "crypto_box_seal"));
  if (!f.init || !f.public_key_bytes || !f.seal_bytes || !f.seal) {
    ::dlclose(*handle);
    throw LibraryNotFoundException("The install's " + std::string(SodiumLibrary::kFile) +
                                   " lacks the functions of libsodium.");
  }
  b.functions = f;
  b.bound = true;
  return b.functions;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void SodiumLibrary::LoadOnlyFromTheInstall(std::string library_directory) {
  Binding& b = TheBinding();
  std::lock_guard lock(b.mutex);
  if (!b.bound) b.folder = std::move(library_directory);
}

std::optional<void*> SodiumLibrary::Resolve(std::string_view name,
                                            const std::string& library_directory) {
  if (name != kName) return std::nullopt;
  std::string path = library_directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += kFile;
  // A full path: the loader searches nothing, whatever the environment says.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw LibraryNotFoundException(path + " couldn't be loaded: " + (why ? why : "unknown"));
  }
  return handle;
}

int Sodium::Init() { return Bound().init(); }
size_t Sodium::PublicKeyBytes() { return Bound().public_key_bytes(); }
size_t Sodium::SealBytes() { return Bound().seal_bytes(); }
int Sodium::Seal(uint8_t* sealed, const uint8_t* message, uint64_t length,
                 const uint8_t* recipient) {
  return Bound().seal(sealed, message, length, recipient);
}

SealedBox::SealedBox(std::span<const uint8_t> recipient_public_key) {
  if (Sodium::Init() < 0) throw CryptographicException("libsodium couldn't initialize.");
  if (static_cast<int32_t>(recipient_public_key.size()) !=
      static_cast<int32_t>(Sodium::PublicKeyBytes())) {
    throw host::interop::ArgumentException("Not an X25519 public key.", "recipientPublicKey");
  }
  key_.assign(recipient_public_key.begin(), recipient_public_key.end());
  overhead_ = static_cast<int32_t>(Sodium::SealBytes());
}

void SealedBox::Seal(std::span<const uint8_t> message, std::span<uint8_t> sealed_box) const {
  if (message.size() + static_cast<size_t>(overhead_) != sealed_box.size()) {
    throw host::interop::ArgumentException(
        "A sealed box is exactly the overhead longer than its message.", "sealedBox");
  }
  if (Sodium::Seal(sealed_box.data(), message.data(), message.size(), key_.data()) != 0) {
    throw CryptographicException("crypto_box_seal failed.");
  }
}

void SealedBlocks::Write(IByteReader& plaintext, IByteWriter& output, const ISealedBox& box) {
  const int32_t overhead = box.Overhead();
  if (overhead < 0) {
    throw host::interop::ArgumentException("A sealed box can't be shorter than its message.",
                                           "box");
  }
  std::vector<uint8_t> block(kBlockBytes);
  std::vector<uint8_t> sealed(kBlockBytes + static_cast<size_t>(overhead));
  while (true) {
    size_t n = 0;
    // Only the end of the stream ends a block; a short read doesn't.
    while (n < kBlockBytes) {
      const size_t got = plaintext.Read(std::span(block).subspan(n));
      if (got == 0) break;
      n += got;
    }
    if (n == 0) return;
    const size_t length = n + static_cast<size_t>(overhead);
    box.Seal(std::span(block).first(n), std::span(sealed).first(length));
    output.Write(std::span(sealed).first(length));
    if (n < kBlockBytes) return;
  }
}

std::string SupportFile::Stamp(UtcTime collected) {
  return UtcSecondText(collected, /*basic=*/true);
}

std::string SupportFile::MacFileName(UtcTime collected) {
  return "Tovan_Remote_Desktop_macOS_Log_" + Stamp(collected) + ".sf";
}

std::span<const uint8_t> MakerPublicKey() {
  static const std::array<uint8_t, 32> key = [] {
    constexpr std::string_view hex = TRD_SUPPORT_FILE_PUBLIC_KEY;
    static_assert(hex.size() == 64, "TRD_SUPPORT_FILE_PUBLIC_KEY is 64 hexadecimal digits");
    std::array<uint8_t, 32> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<uint8_t>(HexValue(hex[2 * i]) * 16 + HexValue(hex[2 * i + 1]));
    }
    return bytes;
  }();
  return key;
}

}  // namespace trd::daemon::support
