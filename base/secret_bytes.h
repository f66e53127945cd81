// Memory that holds secrets (tokens, keys, documents that carry them): wiped with zeros when
// it is released, so no copy outlives its use.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trd::base {

// Overwrites the bytes with zeros in a way the compiler may not drop.
inline void SecureZero(void* data, std::size_t size) {
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}
inline void SecureZero(std::span<uint8_t> bytes) { SecureZero(bytes.data(), bytes.size()); }
inline void SecureZero(std::string& text) {
  // The whole buffer, the small-string buffer included; then the text is empty.
  SecureZero(text.data(), text.capacity());
  text.clear();
}

// An allocator that zeroes every block before it frees it.
template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    SecureZero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

// An owned run of secret bytes, zeroed when it is destroyed, cleared or grown.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      Clear();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Clear(); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<uint8_t> Span() { return bytes_; }
  std::span<const uint8_t> Span() const { return bytes_; }
  std::string_view View() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  void Resize(std::size_t size) { bytes_.resize(size); }
  void Append(std::span<const uint8_t> more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
  }
  // Zeroes the bytes and makes the buffer empty.
  void Clear() {
    SecureZero(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

 private:
  std::vector<uint8_t, ZeroingAllocator<uint8_t>> bytes_;
};

// Secret text (a token, a password): copyable, each copy wiped when it is released.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : bytes_(text) {}
  SecretText(const SecretText& other) : bytes_(other.bytes_.View()) {}
  SecretText& operator=(const SecretText& other) {
    if (this != &other) bytes_ = SecretBytes(other.bytes_.View());
    return *this;
  }
  SecretText(SecretText&&) noexcept = default;
  SecretText& operator=(SecretText&&) noexcept = default;

  std::string_view View() const { return bytes_.View(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  SecretBytes bytes_;
};

}  // namespace trd::base
