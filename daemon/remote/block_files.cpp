#include "daemon/remote/block_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "daemon/host/interop/failure.h"
#include "daemon/host/logging/log_values.h"

namespace trd::daemon::remote {

using host::interop::AccessDeniedException;
using host::interop::ArgumentException;
using host::interop::FileDescriptor;
using host::interop::IoException;
using host::interop::LibSystem;

namespace {

constexpr std::string_view kPart = ".part";

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

std::string KindText(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "Directory";
  if (S_ISLNK(st.st_mode)) return "SymbolicLink";
  if (S_ISSOCK(st.st_mode)) return "Socket";
  return "Other";
}

// Runs a store operation, turning file-system and access failures into the store's failure.
template <class F>
auto StopGuard(F&& operation) {
  try {
    return operation();
  } catch (const IoException& e) {
    std::throw_with_nested(
        StopBlockStoreException(std::string("The saved block couldn't be used: ") + e.what()));
  } catch (const AccessDeniedException& e) {
    std::throw_with_nested(
        StopBlockStoreException(std::string("The saved block couldn't be used: ") + e.what()));
  }
}

void Unlink(const FileDescriptor& directory, const std::string& name) {
  if (::unlinkat(directory.Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    throw LibSystem::Failure("unlink", errno);
  }
}

}  // namespace

std::string RoundTripText(UtcTime instant) {
  std::string out;
  host::logging::AppendRoundTrip(out, instant);
  return out;
}

std::optional<UtcTime> ParseRoundTrip(std::string_view t) {
  // yyyy-MM-ddTHH:mm:ss.fffffff+hh:mm
  if (t.size() != 33) return std::nullopt;
  auto at = [&](size_t i, size_t n) { return t.substr(i, n); };
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != '.' ||
      (t[27] != '+' && t[27] != '-') || t[30] != ':') {
    return std::nullopt;
  }
  for (auto [i, n] :
       {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}, {20, 7}, {28, 2}, {31, 2}}) {
    if (!Digits(at(i, n))) return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{year(Number(at(0, 4))), month(unsigned(Number(at(5, 2)))),
                            day(unsigned(Number(at(8, 2))))};
  const int h = Number(at(11, 2)), m = Number(at(14, 2)), s = Number(at(17, 2));
  const int oh = Number(at(28, 2)), om = Number(at(31, 2));
  if (!date.ok() || h > 23 || m > 59 || s > 59 || oh > 14 || om > 59) return std::nullopt;
  using Ticks = duration<int64_t, std::ratio<1, 10'000'000>>;
  auto local = sys_days(date) + hours(h) + minutes(m) + seconds(s) + Ticks(Number(at(20, 7)));
  const minutes offset = (t[27] == '-' ? -1 : 1) * (hours(oh) + minutes(om));
  return time_point_cast<UtcTime::duration>(local - offset);
}

StopBlockFile::StopBlockFile(std::shared_ptr<host::SocketDirectory> directory)
    : StopBlockFile(std::move(directory), std::string(kName), kMaxLength,
                    [](const FileDescriptor& d) { LibSystem::FullSync(d); }) {}

StopBlockFile::StopBlockFile(std::shared_ptr<host::SocketDirectory> directory, std::string name,
                             int max_length, SyncDirectory sync_directory)
    : directory_(std::move(directory)),
      name_(std::move(name)),
      max_length_(max_length),
      sync_(std::move(sync_directory)) {
  if (!directory_) throw ArgumentException("directory");
  if (!sync_) throw ArgumentException("syncDirectory");
  if (name_.empty()) throw ArgumentException("name");
  if (max_length_ < 1) throw ArgumentException("maxLength");
  part_ = name_ + std::string(kPart);
  path_ = directory_->PathOf(name_);
}

std::optional<std::string> StopBlockFile::Read() {
  return StopGuard([&]() -> std::optional<std::string> {
    host::interop::Opened opened =
        LibSystem::OpenAt(directory_->Descriptor(), name_, LibSystem::kReadFileFlags);
    if (!opened) {
      if (opened.error == ENOENT) return std::nullopt;
      throw LibSystem::Failure("open", opened.error);
    }
    struct stat st {};
    if (::fstat(opened.fd.Get(), &st) != 0) throw LibSystem::Failure("fstat", errno);
    const uint32_t bits = st.st_mode & 07777;
    // Only a regular file of the daemon's, readable and writable by it alone, is its own.
    if (!S_ISREG(st.st_mode) || st.st_uid != directory_->ExpectedOwner() || (bits & ~0600u) != 0 ||
        LibSystem::HasAccessControlList(opened.fd)) {
      char mode[16];
      std::snprintf(mode, sizeof mode, "%o", bits);
      throw StopBlockStoreException(path_ + " isn't a file of the daemon's alone: a " +
                                    KindText(st) + " of user " + std::to_string(st.st_uid) +
                                    ", mode " + mode + ", or with an access control list.");
    }
    std::string text(static_cast<size_t>(max_length_) + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(opened.fd.Get(), text.data() + got, text.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw LibSystem::Failure("read", errno);
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got > static_cast<size_t>(max_length_)) {
      throw StopBlockStoreException(path_ + " is longer than a saved block.");
    }
    text.resize(got);
    return text;
  });
}

void StopBlockFile::Write(std::string_view value) {
  StopGuard([&] { LibSystem::WriteReplacing(directory_->Descriptor(), name_, value, 0600); });
  StopGuard([&] { sync_(directory_->Descriptor()); });
}

void StopBlockFile::Delete() {
  StopGuard([&] {
    Unlink(directory_->Descriptor(), part_);
    Unlink(directory_->Descriptor(), name_);
  });
}

void StopBlockFile::Discard() {
  StopGuard([&] { Unlink(directory_->Descriptor(), part_); });
}

CloseBlockFile::CloseBlockFile(std::shared_ptr<host::SocketDirectory> directory, BootReader boot,
                               StopBlockFile::SyncDirectory sync_directory)
    : file_(
          std::move(directory), std::string(kName), kMaxLength,
          sync_directory ? std::move(sync_directory)
                         : [](const FileDescriptor& d) { LibSystem::FullSync(d); }),
      boot_(boot ? std::move(boot) : [] { return LibSystem::BootSessionUuid(); }) {}

template <class F>
auto CloseBlockFile::Guard(F&& operation) {
  try {
    return operation();
  } catch (const StopBlockStoreException& e) {
    std::throw_with_nested(CloseBlockStoreException(e.what()));
  }
}

std::string CloseBlockFile::Boot() const {
  try {
    std::string id = boot_();
    if (id.empty()) throw IoException("The boot's ID is empty.");
    return id;
  } catch (const std::exception&) {
    std::throw_with_nested(CloseBlockStoreException("The boot's ID couldn't be read."));
  }
}

std::optional<std::string> CloseBlockFile::Read() {
  std::optional<std::string> text = Guard([&] { return file_.Read(); });
  if (!text) return std::nullopt;
  const size_t feed = text->find('\n');
  if (feed == std::string::npos || feed == 0) {
    throw CloseBlockStoreException(file_.Path() + " names no boot.");
  }
  if (std::string_view(*text).substr(0, feed) == Boot()) return text->substr(feed + 1);
  // A close of an earlier boot: that sign-in has ended with the boot.
  Delete();
  return std::nullopt;
}

void CloseBlockFile::Write(std::string_view value) {
  const std::string content = Boot() + "\n" + std::string(value);
  Guard([&] { file_.Write(content); });
}

void CloseBlockFile::Delete() {
  Guard([&] { file_.Delete(); });
}

std::string CloseBlockValue::Write(const CloseBlock& block) {
  if (!block.SignIn) return "v1";
  return "v1\n" + std::to_string(block.SignIn->SessionId) + "\n" + block.SignIn->Account + "\n" +
         block.SignIn->Instance;
}

std::optional<CloseBlock> CloseBlockValue::Read(std::string_view value) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t feed = value.find('\n', start);
    parts.push_back(
        value.substr(start, feed == std::string_view::npos ? value.npos : feed - start));
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  if (parts[0] != "v1") return std::nullopt;
  if (parts.size() == 1) return CloseBlock{};
  if (parts.size() != 4) return std::nullopt;
  auto free_of_controls = [](std::string_view s) {
    for (unsigned char c : s) {
      if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
  };
  const std::string_view id = parts[1];
  if (!Digits(id) || id.size() > 10) return std::nullopt;
  uint64_t session = 0;
  for (char c : id) session = session * 10 + static_cast<uint64_t>(c - '0');
  if (session > UINT32_MAX) return std::nullopt;
  if (parts[2].empty() || !free_of_controls(parts[2]) || !free_of_controls(parts[3])) {
    return std::nullopt;
  }
  return CloseBlock{
      SignIn{static_cast<uint32_t>(session), std::string(parts[2]), std::string(parts[3])}};
}

EndpointSeenFile::EndpointSeenFile(std::shared_ptr<host::SocketDirectory> directory)
    : file_(std::move(directory), "endpoint-seen", 64,
            [](const FileDescriptor& d) { LibSystem::FullSync(d); }) {}

bool EndpointSeenFile::Read() {
  try {
    return file_.Read().has_value();
  } catch (const StopBlockStoreException& e) {
    std::throw_with_nested(IoException(e.what()));
  }
}

void EndpointSeenFile::Write(UtcTime instant) {
  try {
    file_.Write(RoundTripText(instant));
  } catch (const StopBlockStoreException& e) {
    std::throw_with_nested(IoException(e.what()));
  }
}

}  // namespace trd::daemon::remote
