#include "daemon/support/support_file_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/asio_cancellation.h"
#include "daemon/host/interop/failure.h"
#include "ipc/utf.h"

namespace trd::daemon::support {

namespace asio = boost::asio;
using host::interop::ArgumentException;

namespace {

constexpr char kCollecting[] = "Collecting the logs: the unified log can take a minute.";
constexpr char kNotRoot[] = "Run this with sudo.";
constexpr char kNoDesktop[] =
    "Not run with sudo from an account, so there is no desktop to write to: name the folder to "
    "write the support file to.";
constexpr char kStopped[] =
    "Stopped, or collecting the logs took too long: no support file was written. Run "
    "support-file again.";
constexpr char kMissingFile[] =
    "The support file couldn't be encrypted: Tovan Remote Desktop is missing a file. Generate "
    "an install command in Tovan Network and run it, then try again.";
constexpr char kNotEncrypted[] =
    "The support file couldn't be encrypted. Restart the computer, then try again.";
constexpr char kEncrypted[] =
    "Encrypted: only Quenlark can open it. Send it to Quenlark with your case.";
constexpr char kNotRootInDaemon[] =
    "The support file reads root's logs, and this process isn't root.";

void WriteLine(host::logging::TextWriter& writer, std::string_view line) {
  std::string text(line);
  text += '\n';
  writer.Write(text);
}

std::string Join(const std::string& folder, const std::string& name) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path != "/") path += '/';
  return path + name;
}

std::string_view FileNameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text of bytes that may start with a byte-order mark.
std::string Decode(std::string_view bytes) {
  auto starts = [&](std::string_view mark) { return bytes.starts_with(mark); };
  using namespace std::string_view_literals;
  if (starts("\xFF\xFE\x00\x00"sv) || starts("\x00\x00\xFE\xFF"sv)) {
    const bool little = bytes[0] == '\xFF';
    std::string text;
    size_t i = 4;
    for (; i + 4 <= bytes.size(); i += 4) {
      const auto b = [&](size_t k) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k]));
      };
      const uint32_t c = little ? b(i) | b(i + 1) << 8 | b(i + 2) << 16 | b(i + 3) << 24
                                : b(i + 3) | b(i + 2) << 8 | b(i + 1) << 16 | b(i) << 24;
      const bool scalar = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
      ipc::AppendUtf8(text, scalar ? static_cast<char32_t>(c) : ipc::kReplacementCharacter);
    }
    if (i < bytes.size()) ipc::AppendUtf8(text, ipc::kReplacementCharacter);
    return text;
  }
  if (starts("\xFF\xFE"sv) || starts("\xFE\xFF"sv)) {
    const bool little = bytes[0] == '\xFF';
    std::u16string units;
    size_t i = 2;
    for (; i + 2 <= bytes.size(); i += 2) {
      const auto lo = static_cast<uint8_t>(bytes[little ? i : i + 1]);
      const auto hi = static_cast<uint8_t>(bytes[little ? i + 1 : i]);
      units += static_cast<char16_t>(lo | hi << 8);
    }
    std::string text = ipc::ToUtf8(units);
    if (i < bytes.size()) ipc::AppendUtf8(text, ipc::kReplacementCharacter);
    return text;
  }
  if (starts("\xEF\xBB\xBF"sv)) bytes.remove_prefix(3);
  return ipc::ToUtf8(ipc::ToUtf16(bytes));
}

std::string CouldNotRead(const std::exception& e) {
  return std::string("[This file couldn't be read: ") + e.what() + "]\n";
}

// The verb's way out of a failed or cancelled making: the text to show, or none for a failure
// that isn't the verb's to explain.
std::optional<std::string> VerbText(const std::exception_ptr& failure, const std::string& folder) {
  try {
    std::rethrow_exception(failure);
  } catch (const LibraryNotFoundException&) {
    return kMissingFile;
  } catch (const CryptographicException&) {
    return kNotEncrypted;
  } catch (const IoException&) {
    return SupportFileTexts::NotWritten(folder);
  } catch (const AccessDeniedException&) {
    return SupportFileTexts::NotWritten(folder);
  } catch (const std::exception& e) {
    if (base::IsCancellation(e)) return kStopped;
  } catch (...) {
  }
  return std::nullopt;
}

// Whether the indicator's request reports the failure through `failed` (and gives none).
bool ReportedToTheIndicator(const std::exception_ptr& failure, const base::CancellationToken& own) {
  try {
    std::rethrow_exception(failure);
  } catch (const LibraryNotFoundException&) {
    return true;
  } catch (const CryptographicException&) {
    return true;
  } catch (const IoException&) {
    return true;
  } catch (const AccessDeniedException&) {
    return true;
  } catch (const std::exception& e) {
    return base::IsCancellation(e) && !own.IsCancellationRequested();
  } catch (...) {
  }
  return false;
}

}  // namespace

std::string SupportFileTexts::NoFolder(const std::string& folder) {
  return "No folder at " + folder + ": name one that exists.";
}

std::string SupportFileTexts::NotWritten(const std::string& folder) {
  return "The support file couldn't be written to " + folder + ": name another folder.";
}

std::optional<std::string> SupportFileCommand::ReadEnd(const std::string& path, int32_t limit,
                                                       const CrashReportFile* report) {
  if (limit <= 0) throw host::interop::ArgumentOutOfRangeException("limit");
  try {
    const FileDescriptor file = SupportInterop::OpenFile(path);
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) throw IoException(SupportInterop::SystemText(errno));
    if (report != nullptr &&
        (st.st_nlink != 1 || (st.st_uid != report->AllowedOwner && st.st_uid != 0))) {
      throw IoException(path + " is another account's file, or has more than one link.");
    }
    const int64_t length = st.st_size;
    const int64_t count = std::min<int64_t>(limit, length);
    std::string bytes(static_cast<size_t>(count), '\0');
    size_t got = 0;
    off_t at = static_cast<off_t>(length - count);
    while (got < bytes.size()) {
      const ssize_t n = ::pread(file.Get(), bytes.data() + got, bytes.size() - got, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw IoException(SupportInterop::SystemText(errno));
      }
      if (n == 0) break;  // the file shrank meanwhile
      got += static_cast<size_t>(n);
      at += n;
    }
    bytes.resize(got);
    return Decode(bytes);
  } catch (const FileNotFoundException&) {
    return std::nullopt;
  } catch (const IoException& e) {
    return CouldNotRead(e);
  } catch (const AccessDeniedException& e) {
    return CouldNotRead(e);
  }
}

std::vector<SupportBundleFile> SupportFileCommand::Logs(const std::vector<std::string>& paths) {
  std::vector<SupportBundleFile> entries;
  for (const std::string& path : paths) {
    std::optional<std::string> text = ReadEnd(path, kLogBytes);
    if (!text) continue;
    entries.push_back(
        SupportBundleFile{"logs/" + std::string(FileNameOf(path)), std::move(*text), true});
  }
  return entries;
}

std::vector<SupportBundleFile> SupportFileCommand::CrashReports(
    const std::vector<std::string>& folders, UtcTime collected) {
  const CrashReportListing listing =
      SupportSystem::CrashReportFiles(folders, MacCrashReports::kListingLimit);
  return CrashReports(MacCrashReports::Choose(listing.Files, collected));
}

std::vector<SupportBundleFile> SupportFileCommand::CrashReports(
    const std::vector<CrashReportFile>& chosen) {
  std::vector<SupportBundleFile> entries;
  for (size_t i = 0; i < chosen.size(); ++i) {
    // A report that vanished meanwhile leaves a gap in the numbering.
    std::optional<std::string> text = ReadEnd(chosen[i].Path, kCrashReportBytes, &chosen[i]);
    if (!text) continue;
    entries.push_back(SupportBundleFile{
        MacCrashReports::EntryName(static_cast<int>(i), chosen[i].Path), std::move(*text), false});
  }
  return entries;
}

asio::awaitable<StatusText> SupportFileCommand::StatusAsync(
    std::shared_ptr<const SupportSources> sources, base::CancellationToken cancel) {
  if (!sources) throw ArgumentException("sources");
  base::CancellationSource limited =
      base::CancellationSource::CreateLinked(cancel, sources->StatusTimeout);
  std::exception_ptr failure;
  try {
    co_return co_await sources->Status(limited.Token());
  } catch (...) {
    failure = std::current_exception();
  }
  if (base::IsCancellation(failure) && !cancel.IsCancellationRequested()) {
    co_return StatusText{"The daemon didn't answer in time.", 1};
  }
  std::rethrow_exception(failure);
}

asio::awaitable<std::vector<SupportBundleFile>> SupportFileCommand::CollectAsync(
    std::shared_ptr<const SupportSources> sources, UtcTime collected,
    base::CancellationToken cancel) {
  if (!sources) throw ArgumentException("sources");
  const StatusText status = co_await StatusAsync(sources, cancel);
  std::vector<SupportBundleFile> entries;
  entries.push_back(SupportBundleFile{"agent.txt", sources->Summary(collected).Format(), false});
  entries.push_back(SupportBundleFile{
      "status.txt", status.Code == 0 ? status.Text : "No status: " + status.Text + "\n", false});
  for (SupportBundleFile& e : Logs(sources->Logs)) entries.push_back(std::move(e));
  for (SupportBundleFile& e : CrashReports(sources->CrashFolders, collected)) {
    entries.push_back(std::move(e));
  }
  std::string unified = co_await sources->UnifiedLog(cancel);
  entries.push_back(SupportBundleFile{"unified.txt", std::move(unified), true});
  co_return entries;
}

asio::awaitable<void> SupportFileCommand::SealAsync(std::shared_ptr<const SupportSources> sources,
                                                    const ISealedBox& box, IByteWriter& output,
                                                    UtcTime collected,
                                                    base::CancellationToken cancel) {
  if (!sources) throw ArgumentException("sources");
  MemoryStream archive;
  const std::vector<SupportBundleFile> entries = co_await CollectAsync(sources, collected, cancel);
  const std::shared_ptr<SupportMasking> masking = co_await sources->Masking(cancel);
  if (!masking) throw ArgumentException("masking");
  SupportBundle::Write(archive, entries, *masking, collected);
  archive.Rewind();
  SealedBlocks::Write(archive, output, box);
}

std::optional<FileDescriptor> SupportFileCommand::OpenFolder(
    const std::string& folder, const std::optional<SupportInvoker>& invoker,
    host::logging::TextWriter& error) {
  try {
    FileDescriptor handle = SupportInterop::OpenFolder(folder);
    const uint32_t expected = invoker ? invoker->UserId : 0;
    if (SupportInterop::OwnerOf(handle) == expected) return handle;
    const std::string who = invoker ? "user " + std::to_string(invoker->UserId) : "root";
    WriteLine(error, folder + " isn't a folder of the account the file is for (" + who +
                         "): name a folder it owns.");
  } catch (const FolderNotFoundException&) {
    WriteLine(error, SupportFileTexts::NoFolder(folder));
  } catch (const AccessDeniedException& e) {
    WriteLine(error, std::string(e.what()) + " Name another folder to write it to.");
  } catch (const IoException& e) {
    WriteLine(error, std::string(e.what()) + " Name the folder itself, one of the account's own.");
  }
  return std::nullopt;
}

asio::awaitable<int> SupportFileCommand::RunAsync(std::optional<std::string> folder,
                                                  std::shared_ptr<const SupportSources> sources,
                                                  host::logging::TextWriter& output,
                                                  host::logging::TextWriter& error,
                                                  base::CancellationToken cancel) {
  if (!sources) throw ArgumentException("sources");
  if (!sources->IsRoot) {
    WriteLine(error, kNotRoot);
    co_return 4;
  }
  std::string chosen;
  if (folder) {
    chosen = *folder;
  } else if (!sources->Invoker) {
    WriteLine(error, kNoDesktop);
    co_return 1;
  } else {
    chosen = Join(sources->Invoker->Home, "Desktop");
  }
  std::optional<FileDescriptor> opened = OpenFolder(chosen, sources->Invoker, error);
  if (!opened) co_return 1;
  const FileDescriptor handle = std::move(*opened);

  const UtcTime collected = sources->Clock();
  const std::string name = SupportFile::MacFileName(collected);
  const std::string full_path = Join(chosen, name);

  std::exception_ptr failure;
  try {
    const std::unique_ptr<ISealedBox> box = sources->NewBox();
    const FileDescriptor file = SupportInterop::CreateIn(handle, name);
    bool written = false;
    try {
      FileWriter stream(file);
      WriteLine(output, kCollecting);
      co_await SealAsync(sources, *box, stream, collected, cancel);
      stream.Sync();
      if (sources->Invoker) {
        SupportInterop::GiveTo(file, sources->Invoker->UserId, sources->Invoker->GroupId);
      }
      cancel.ThrowIfCancellationRequested();
      written = true;
    } catch (...) {
      // Not complete: the name goes again, as long as it is still the file made here.
      if (!written && SupportInterop::IsEntry(handle, name, file)) {
        try {
          SupportInterop::Remove(handle, name);
        } catch (const std::exception&) {
          // The failure that ended the making is the one shown.
        }
      }
      throw;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::optional<std::string> text = VerbText(failure, chosen);
    if (!text) std::rethrow_exception(failure);
    WriteLine(error, *text);
    co_return 1;
  }
  WriteLine(output, "Support file written: " + full_path);
  WriteLine(output, kEncrypted);
  co_return 0;
}

asio::awaitable<std::optional<SupportFileMade>> SupportFileCommand::MakeAsync(
    std::shared_ptr<const SupportSources> sources, Failed failed, base::CancellationToken cancel) {
  if (!sources) throw ArgumentException("sources");
  if (!failed) throw ArgumentException("failed");
  const UtcTime collected = sources->Clock();
  std::exception_ptr failure;
  try {
    if (!sources->IsRoot) throw AccessDeniedException(kNotRootInDaemon);
    const std::unique_ptr<ISealedBox> box = sources->NewBox();
    MemoryStream output;
    co_await SealAsync(sources, *box, output, collected, cancel);
    co_return SupportFileMade{SupportFile::MacFileName(collected), output.TakeBytes()};
  } catch (...) {
    failure = std::current_exception();
  }
  if (!ReportedToTheIndicator(failure, cancel)) std::rethrow_exception(failure);
  failed(failure);
  co_return std::nullopt;
}

}  // namespace trd::daemon::support
