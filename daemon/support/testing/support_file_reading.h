// Test support of the support file: the install's library folder with a copy of libsodium, the
// test key pair, opening sealed files with crypto_box_seal_open, and reading archives back with
// Debian's own tools (unzip's test, python3's zipfile).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace trd::daemon::support::testing {

// A folder holding libsodium under the install's name, made once per process; binds the
// support file's libsodium to it.
const std::string& BindTestSodium();

// The test key pair (32 bytes each).
std::vector<uint8_t> TestPublicKey();
std::vector<uint8_t> TestSecretKey();

// The plaintext of a sealed file: each piece of 1,048,624 bytes (the last one shorter) opened
// with the test secret key; none when a piece doesn't open.
std::optional<std::vector<uint8_t>> OpenSealed(std::span<const uint8_t> sealed,
                                               std::span<const uint8_t> secret_key);
std::optional<std::vector<uint8_t>> OpenSealed(std::span<const uint8_t> sealed);

struct ZipEntry {
  std::string Text;
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  int CompressType = 0;
};

// The archive's entries in order, as python3's zipfile reads them (name, text, time, method),
// and whether `unzip -t` passes it. Empty names and a failure text when either tool refuses it.
struct ReadArchive {
  std::vector<std::string> Names;
  std::map<std::string, ZipEntry> Entries;
  bool UnzipTestPassed = false;
  std::string Failure;
};
ReadArchive ReadZip(std::span<const uint8_t> archive);

// Runs a command, giving its exit status and standard output.
struct CommandResult {
  int Status = -1;
  std::string Output;
};
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = {});

std::vector<uint8_t> ReadFileBytes(const std::string& path);

}  // namespace trd::daemon::support::testing
