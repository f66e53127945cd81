// The system keychain's stand-in: a root-only store of generic-password items.
//
// A keychain is a folder (the daemon's is "/Library/Keychains/System.keychain"), mode 0700 and
// owned by the process's effective user, holding one file per item, mode 0600. An item is
// named by its service and account; it records the label it was added with, the program that
// owns it, and its data. Every write goes to a fresh temporary file that is synced and renamed
// over the item, and then the folder is synced, so an item is always whole.
//
// Like the system's keychain it can be locked (a ".locked" marker in the folder): its status
// says so and every item operation then needs someone to unlock it, which this store never
// asks for (InteractionNotAllowed). An item owned by another program can be replaced and
// deleted, but its data isn't given out (InteractionNotAllowed), as the system's access list
// would refuse it without asking.
//
// Statuses are this store's own codes; item data comes back in memory that is wiped when
// released.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/secret_bytes.h"

namespace trd::platform::keychain {

enum class KeychainStatus : int32_t {
  Success = 0,
  ItemNotFound = 1,           // no such item
  DuplicateItem = 2,          // an item of that service and account exists already
  InteractionNotAllowed = 3,  // locked, or the item's owner isn't the caller
  AuthFailed = 4,             // the item's file isn't one this store wrote
  NoSuchKeychain = 5,         // the folder is missing, unusable or not the store's own
  IoError = 6,                // reading or writing failed
};
std::string_view Name(KeychainStatus status);

// Bit of `GetStatus`: the keychain is unlocked.
inline constexpr uint32_t kUnlockedStatus = 1;

struct ItemQuery {
  std::string_view service;
  std::string_view account;
};

class Keychain {
 public:
  // Opens the keychain folder, making it (and its parent folders, mode 0755) when missing.
  // `owner` names the calling program; empty means the running executable's path.
  static KeychainStatus Open(const std::string& path, std::unique_ptr<Keychain>& keychain,
                             std::string owner = {});
  ~Keychain();
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  KeychainStatus GetStatus(uint32_t& status) const;
  KeychainStatus CopyData(const ItemQuery& query, base::SecretBytes& data) const;
  // Replaces an existing item's data (its owner and label stay).
  KeychainStatus Update(const ItemQuery& query, std::span<const uint8_t> data);
  KeychainStatus Add(const ItemQuery& query, std::string_view label, std::span<const uint8_t> data);
  KeychainStatus Delete(const ItemQuery& query);

  // For tests and tools: lock or unlock the keychain; add an item as another program would.
  KeychainStatus SetLocked(bool locked);
  KeychainStatus AddAs(const ItemQuery& query, std::string_view label,
                       std::span<const uint8_t> data, std::string_view owner);

  const std::string& Owner() const { return owner_; }

 private:
  Keychain(int folder, std::string owner) : folder_(folder), owner_(std::move(owner)) {}
  bool Locked() const;
  KeychainStatus WriteItem(const std::string& name, std::string_view label, std::string_view owner,
                           std::span<const uint8_t> data);

  int folder_;
  std::string owner_;
};

}  // namespace trd::platform::keychain
