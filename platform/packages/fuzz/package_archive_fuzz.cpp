// Fuzzes a package file as the package tools read it before they trust it: the headers, the
// signature against the installer certificates, and the bytes of every file. No input may
// crash or be trusted without a signature of a listed key, and no file's bytes lie outside
// the package.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/packages/package_archive.h"

using namespace trd::platform::packages;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("package", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  static const std::vector<InstallerCertificate> certificates = {
      {trd::platform::codesign::SigningKey::Generate().Public(), "QK7VRX4D2M", "Quenlark"}};
  PackageError error;
  std::optional<PackageContents> contents = PackageArchive::Read(fd, error);
  if (!contents) {
    if (error.reason.empty()) __builtin_trap();
  } else {
    // No one holds the listed key's private half: nothing here is trusted.
    if (InstallerCertificates::Check(fd, *contents, certificates).check == SignatureCheck::Trusted)
      __builtin_trap();
    std::string bytes;
    for (const PackageEntry& entry : contents->entries) {
      if (entry.kind != PackageEntry::Kind::File) continue;
      if (entry.offset + entry.size > size) __builtin_trap();
      if (!PackageArchive::ReadData(fd, entry, 1 << 20, bytes) && entry.size <= (1 << 20))
        __builtin_trap();
    }
  }
  ::close(fd);
  return 0;
}
