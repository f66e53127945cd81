// The support file's outer form: the ZIP archive cut into blocks of 1 MiB, each written as one
// sealed box (libsodium's crypto_box_seal) to the maker's X25519 public key, so that only the
// maker can open it. The file is the boxes one after another and nothing else; its length is
// L + 48 x ceil(L / 1,048,576) for an archive of L bytes. A reader splits it every 1,048,624
// bytes and opens each piece with crypto_box_seal_open.
//
// libsodium is never linked: the first call of a `Sodium` function loads the install's own
// copy ("libsodium.dylib" in the library folder of the running install) by its full path,
// once per process, and nothing else ever stands in for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/support/byte_stream.h"

namespace trd::daemon::support {

// The four entry points of libsodium the support file calls. Each binds the library on its
// first use; a missing or unloadable library raises `LibraryNotFoundException`.
struct Sodium {
  static int Init();  // sodium_init: 0, 1 when already initialised, -1 on failure
  static size_t PublicKeyBytes();
  static size_t SealBytes();
  static int Seal(uint8_t* sealed, const uint8_t* message, uint64_t length,
                  const uint8_t* recipient);
};

struct SodiumLibrary {
  static constexpr std::string_view kName = "libsodium";
  static constexpr std::string_view kFile = "libsodium.dylib";

  // Binds the name "libsodium" to the file in `library_directory` (the install's library
  // folder). Nothing is loaded until the first `Sodium` call.
  static void LoadOnlyFromTheInstall(std::string library_directory);
  // For exactly "libsodium": the handle of `kFile` in `library_directory`, loaded by its full
  // path (raises `LibraryNotFoundException` when it can't be); none for any other name.
  static std::optional<void*> Resolve(std::string_view name, const std::string& library_directory);
};

class ISealedBox {
 public:
  virtual ~ISealedBox() = default;
  // By how many bytes a sealed box is longer than its message.
  virtual int32_t Overhead() const = 0;
  // Seals `message` into `sealed_box`, which is exactly `Overhead()` bytes longer.
  virtual void Seal(std::span<const uint8_t> message, std::span<uint8_t> sealed_box) const = 0;
};

class SealedBox final : public ISealedBox {
 public:
  // Initialises libsodium ("libsodium couldn't initialize."), then checks the key ("Not an
  // X25519 public key.", parameter "recipientPublicKey").
  explicit SealedBox(std::span<const uint8_t> recipient_public_key);
  int32_t Overhead() const override { return overhead_; }
  void Seal(std::span<const uint8_t> message, std::span<uint8_t> sealed_box) const override;

 private:
  std::vector<uint8_t> key_;
  int32_t overhead_ = 0;
};

struct SealedBlocks {
  static constexpr size_t kBlockBytes = 1'048'576;
  // Reads `plaintext` to its end and writes one sealed box per block of 1 MiB (the last one
  // shorter) to `output`. Stream and sealing failures pass unchanged.
  static void Write(IByteReader& plaintext, IByteWriter& output, const ISealedBox& box);
};

struct SupportFile {
  using UtcTime = std::chrono::system_clock::time_point;
  // "Tovan_Remote_Desktop_macOS_Log_20260131T235959Z.sf" for the UTC instant.
  static std::string MacFileName(UtcTime collected);
  // "20260131T235959Z": the UTC time, fractions dropped.
  static std::string Stamp(UtcTime collected);
};

// The maker's public key the build names (32 bytes).
std::span<const uint8_t> MakerPublicKey();

}  // namespace trd::daemon::support
