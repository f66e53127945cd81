#include "platform/keychain/keychain.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>

namespace trd::platform::keychain {

namespace {

constexpr std::string_view kMagic = "trd-keychain-item 1\n";
constexpr const char* kLockMarker = ".locked";
constexpr std::size_t kMaxItemFile = 4 * 1024 * 1024;

std::string Hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::optional<std::string> Unhex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string ItemName(const ItemQuery& q) { return "genp-" + Hex(q.service) + "." + Hex(q.account); }

bool WriteAll(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct ParsedItem {
  std::string owner;
  std::string label;
  std::size_t data_offset = 0;
  std::size_t data_size = 0;
};

// Reads "key hex\n" at `pos`.
std::optional<std::string> Field(std::string_view text, std::size_t& pos, std::string_view key) {
  const std::size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(pos, end - pos);
  if (!line.starts_with(key) || line.size() < key.size() + 1 || line[key.size()] != ' ') {
    return std::nullopt;
  }
  pos = end + 1;
  return std::string(line.substr(key.size() + 1));
}

std::optional<ParsedItem> Parse(std::string_view text) {
  if (!text.starts_with(kMagic)) return std::nullopt;
  std::size_t pos = kMagic.size();
  auto owner = Field(text, pos, "owner");
  auto label = Field(text, pos, "label");
  auto size = Field(text, pos, "data");
  if (!owner || !label || !size) return std::nullopt;
  auto owner_text = Unhex(*owner), label_text = Unhex(*label);
  if (!owner_text || !label_text || size->empty() || size->size() > 9) return std::nullopt;
  std::size_t n = 0;
  for (char c : *size) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (text.size() - pos != n) return std::nullopt;
  return ParsedItem{*owner_text, *label_text, pos, n};
}

// The item's file, whole, when it is one of this store's: a regular file of the store's user,
// mode 0600, not a link.
KeychainStatus ReadItemFile(int folder, const std::string& name, base::SecretBytes& content) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return KeychainStatus::ItemNotFound;
    return errno == ELOOP ? KeychainStatus::AuthFailed : KeychainStatus::IoError;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return KeychainStatus::IoError;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0600 ||
      st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxItemFile) {
    ::close(fd);
    return KeychainStatus::AuthFailed;
  }
  content = base::SecretBytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != content.size()) return KeychainStatus::IoError;
  return KeychainStatus::Success;
}

std::string RunningProgram() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("unknown");
}

}  // namespace

std::string_view Name(KeychainStatus status) {
  switch (status) {
    case KeychainStatus::Success:
      return "Success";
    case KeychainStatus::ItemNotFound:
      return "ItemNotFound";
    case KeychainStatus::DuplicateItem:
      return "DuplicateItem";
    case KeychainStatus::InteractionNotAllowed:
      return "InteractionNotAllowed";
    case KeychainStatus::AuthFailed:
      return "AuthFailed";
    case KeychainStatus::NoSuchKeychain:
      return "NoSuchKeychain";
    case KeychainStatus::IoError:
      return "IoError";
  }
  return "Unknown";
}

KeychainStatus Keychain::Open(const std::string& path, std::unique_ptr<Keychain>& keychain,
                              std::string owner) {
  keychain.reset();
  if (path.empty()) return KeychainStatus::NoSuchKeychain;
  std::error_code ec;
  const std::filesystem::path folder(path);
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), ec);
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return KeychainStatus::NoSuchKeychain;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return KeychainStatus::NoSuchKeychain;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    ::close(fd);
    return KeychainStatus::NoSuchKeychain;
  }
  keychain.reset(new Keychain(fd, owner.empty() ? RunningProgram() : std::move(owner)));
  return KeychainStatus::Success;
}

Keychain::~Keychain() { ::close(folder_); }

bool Keychain::Locked() const {
  struct stat st;
  return ::fstatat(folder_, kLockMarker, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

KeychainStatus Keychain::GetStatus(uint32_t& status) const {
  struct stat st;
  if (::fstat(folder_, &st) != 0 || st.st_nlink == 0) return KeychainStatus::NoSuchKeychain;
  status = Locked() ? 0 : kUnlockedStatus;
  return KeychainStatus::Success;
}

KeychainStatus Keychain::CopyData(const ItemQuery& query, base::SecretBytes& data) const {
  data.Clear();
  if (Locked()) return KeychainStatus::InteractionNotAllowed;
  base::SecretBytes content;
  const KeychainStatus read = ReadItemFile(folder_, ItemName(query), content);
  if (read != KeychainStatus::Success) return read;
  const std::optional<ParsedItem> item = Parse(content.View());
  if (!item) return KeychainStatus::AuthFailed;
  if (item->owner != owner_) return KeychainStatus::InteractionNotAllowed;
  data = base::SecretBytes(content.Span().subspan(item->data_offset, item->data_size));
  return KeychainStatus::Success;
}

KeychainStatus Keychain::WriteItem(const std::string& name, std::string_view label,
                                   std::string_view owner, std::span<const uint8_t> data) {
  base::SecretBytes content(kMagic);
  const std::string header = "owner " + Hex(owner) + "\nlabel " + Hex(label) + "\ndata " +
                             std::to_string(data.size()) + "\n";
  content.Append(std::span(reinterpret_cast<const uint8_t*>(header.data()), header.size()));
  content.Append(data);

  uint64_t nonce = 0;
  if (::getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) return KeychainStatus::IoError;
  const std::string temporary = ".tmp-" + Hex(std::string_view(reinterpret_cast<char*>(&nonce), 8));
  const int fd = ::openat(folder_, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return KeychainStatus::IoError;
  const bool written =
      ::fchmod(fd, 0600) == 0 && WriteAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::renameat(folder_, temporary.c_str(), folder_, name.c_str()) != 0) {
    ::unlinkat(folder_, temporary.c_str(), 0);
    return KeychainStatus::IoError;
  }
  return ::fsync(folder_) == 0 ? KeychainStatus::Success : KeychainStatus::IoError;
}

KeychainStatus Keychain::Update(const ItemQuery& query, std::span<const uint8_t> data) {
  if (Locked()) return KeychainStatus::InteractionNotAllowed;
  const std::string name = ItemName(query);
  base::SecretBytes content;
  const KeychainStatus read = ReadItemFile(folder_, name, content);
  if (read != KeychainStatus::Success) return read;
  const std::optional<ParsedItem> item = Parse(content.View());
  if (!item) return KeychainStatus::AuthFailed;
  return WriteItem(name, item->label, item->owner, data);
}

KeychainStatus Keychain::Add(const ItemQuery& query, std::string_view label,
                             std::span<const uint8_t> data) {
  return AddAs(query, label, data, owner_);
}

KeychainStatus Keychain::AddAs(const ItemQuery& query, std::string_view label,
                               std::span<const uint8_t> data, std::string_view owner) {
  if (Locked()) return KeychainStatus::InteractionNotAllowed;
  const std::string name = ItemName(query);
  struct stat st;
  if (::fstatat(folder_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return KeychainStatus::DuplicateItem;
  }
  if (errno != ENOENT) return KeychainStatus::IoError;
  return WriteItem(name, label, owner, data);
}

KeychainStatus Keychain::Delete(const ItemQuery& query) {
  if (Locked()) return KeychainStatus::InteractionNotAllowed;
  if (::unlinkat(folder_, ItemName(query).c_str(), 0) != 0) {
    return errno == ENOENT ? KeychainStatus::ItemNotFound : KeychainStatus::IoError;
  }
  return ::fsync(folder_) == 0 ? KeychainStatus::Success : KeychainStatus::IoError;
}

KeychainStatus Keychain::SetLocked(bool locked) {
  if (!locked) {
    if (::unlinkat(folder_, kLockMarker, 0) != 0 && errno != ENOENT) return KeychainStatus::IoError;
    return KeychainStatus::Success;
  }
  const int fd = ::openat(folder_, kLockMarker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return KeychainStatus::IoError;
  ::close(fd);
  return KeychainStatus::Success;
}

}  // namespace trd::platform::keychain
