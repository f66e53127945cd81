#include "daemon/update/update_staging_impl.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "base/hex_text.h"
#include "base/posix_files.h"
#include "daemon/host/interop/failure.h"
#include "daemon/update/pkg_inspection.h"

namespace trd::daemon::update {

using host::interop::ArgumentException;
using host::interop::IoException;
using host::interop::LibSystem;

namespace {

class Sha256Stream {
 public:
  Sha256Stream() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
      throw IoException("The SHA-256 couldn't be computed.");
    }
  }
  void Add(const uint8_t* data, size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  std::string Hex() {
    std::array<uint8_t, 32> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &size);
    return base::LowerHex(digest);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

void WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) throw LibSystem::Failure("write", errno);
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
}

// Deletes `path`, ignoring a missing file and the file's own failures.
void DeleteQuietly(const std::string& path) { ::unlink(path.c_str()); }

// "incoming.pkg" opened under the held lock.
class LockedIncoming final : public IInstallerFile {
 public:
  LockedIncoming(PkgFile pkg, UpdateLock lock, InstallerPublisher publisher)
      : pkg_(std::move(pkg)), lock_(std::move(lock)), publisher_(std::move(publisher)) {}
  ~LockedIncoming() override {
    // The package's descriptor closes first, then the lock ends.
    pkg_.reset();
    lock_.Release();
  }
  InstallerFacts Inspect() override { return PkgInspection::Inspect(*pkg_, publisher_); }

 private:
  std::optional<PkgFile> pkg_;
  UpdateLock lock_;
  InstallerPublisher publisher_;
};

}  // namespace

boost::asio::awaitable<bool> InstallerDownload::IsOfferedAsync(int existing, UpdateOffer offer) {
  struct stat st {};
  if (::fstat(existing, &st) != 0) throw LibSystem::Failure("fstat", errno);
  if (st.st_size != offer.Size) co_return false;
  Sha256Stream digest;
  std::vector<uint8_t> buffer(kBlockBytes);
  for (;;) {
    ssize_t got = ::read(existing, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw LibSystem::Failure("read", errno);
    if (got == 0) break;
    digest.Add(buffer.data(), static_cast<size_t>(got));
  }
  co_return digest.Hex() == offer.Sha256;
}

boost::asio::awaitable<DownloadResult> InstallerDownload::FetchAsync(
    std::shared_ptr<UpdateHttp> http, UpdateOffer offer, std::function<int()> open_partial,
    std::chrono::milliseconds limit, base::CancellationToken cancel) {
  if (!http) throw ArgumentException("http");
  if (!open_partial) throw ArgumentException("openPartial");
  base::CancellationSource linked = base::CancellationSource::CreateLinked(cancel, limit);
  const auto failed = [](std::string problem) {
    return DownloadResult{DownloadOutcome::Failed, std::move(problem)};
  };
  std::optional<DownloadResult> result;
  try {
    remote::HttpsAnswer answer = co_await http->GetAsync(offer.Download, {}, linked.Token());
    if (answer.Status() != 200) co_return failed("HTTP " + std::to_string(answer.Status()));
    const std::vector<std::string> lengths = answer.HeaderValues("Content-Length");
    if (!lengths.empty() && lengths.front() != std::to_string(offer.Size)) {
      co_return failed("not the size offered");
    }
    Sha256Stream digest;
    base::UniqueDescriptor destination(open_partial());
    std::vector<uint8_t> buffer(kBlockBytes);
    int64_t total = 0;
    for (;;) {
      const size_t got = co_await answer.ReadBodyAsync(buffer);
      if (got == 0) break;
      total += static_cast<int64_t>(got);
      if (total > offer.Size) {
        result = failed("more than the size offered");
        break;
      }
      digest.Add(buffer.data(), got);
      WriteAll(destination.Get(), buffer.data(), got);
    }
    if (!result) {
      if (::fsync(destination.Get()) != 0) throw LibSystem::Failure("fsync", errno);
      destination.Reset();
      if (total != offer.Size) {
        result = failed("less than the size offered");
      } else if (digest.Hex() != offer.Sha256) {
        result = DownloadResult{DownloadOutcome::HashMismatch, "not the SHA-256 offered"};
      } else {
        result = DownloadResult{DownloadOutcome::Downloaded, std::nullopt};
      }
    }
  } catch (const remote::HttpsFailure& failure) {
    if (cancel.IsCancellationRequested()) throw;
    if (linked.IsCancellationRequested()) {
      result = failed(TimeLimitText(limit));
    } else {
      const std::string what = failure.what();
      result = failed(what == "the connection broke" ? "the connection or the file broke" : what);
    }
  } catch (const IoException&) {
    result = failed("the connection or the file broke");
  } catch (...) {
    if (!cancel.IsCancellationRequested() && linked.IsCancellationRequested() &&
        base::IsCancellation(std::current_exception())) {
      result = failed(TimeLimitText(limit));
    } else {
      throw;
    }
  }
  co_return *result;
}

std::string InstallerDownload::TimeLimitText(std::chrono::milliseconds limit) {
  return "not downloaded within " +
         std::to_string(std::chrono::duration_cast<std::chrono::minutes>(limit).count()) +
         " minutes";
}

UpdateStaging::UpdateStaging(std::shared_ptr<const UpdateFolder> folder,
                             std::shared_ptr<UpdateHttp> http, InstallerPublisher publisher)
    : folder_(std::move(folder)), http_(std::move(http)), publisher_(std::move(publisher)) {
  if (!folder_) throw ArgumentException("folder");
  if (!http_) throw ArgumentException("http");
}

bool UpdateStaging::UpdaterRunning() { return folder_->UpdaterRunning(); }

boost::asio::awaitable<DownloadResult> UpdateStaging::DownloadAsync(
    UpdateOffer offer, base::CancellationToken cancel) {
  folder_->EnsureFolder();
  std::optional<UpdateLock> lock = folder_->TryLock();
  if (!lock) co_return DownloadResult{DownloadOutcome::Failed, "an updater is running"};
  const std::string incoming = folder_->PathOf(UpdateFolder::kIncomingPkg);
  const std::string partial = folder_->PathOf(UpdateFolder::kIncomingPart);

  // A package already here that is the one offered is used as it is.
  {
    host::interop::Opened existing = LibSystem::Open(incoming, LibSystem::kReadFileFlags);
    struct stat st {};
    if (existing && ::fstat(existing.fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
      bool offered = false;
      try {
        offered = co_await InstallerDownload::IsOfferedAsync(existing.fd.Get(), offer);
      } catch (const IoException&) {
      }
      if (offered) co_return DownloadResult{DownloadOutcome::Downloaded, std::nullopt};
    }
  }
  const auto open_partial = [&partial] {
    DeleteQuietly(partial);
    host::interop::Opened opened =
        LibSystem::Open(partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!opened) throw LibSystem::Failure("open", opened.error);
    return opened.fd.Release();
  };
  const DownloadResult result = co_await InstallerDownload::FetchAsync(
      http_, offer, open_partial, InstallerDownload::kTimeLimit, cancel);
  if (result.Outcome == DownloadOutcome::Downloaded) {
    if (::rename(partial.c_str(), incoming.c_str()) != 0) throw LibSystem::Failure("rename", errno);
  } else {
    DeleteQuietly(partial);
  }
  co_return result;
}

std::unique_ptr<IInstallerFile> UpdateStaging::OpenIncoming() {
  std::optional<UpdateLock> lock = folder_->TryLock();
  if (!lock) return nullptr;
  std::optional<PkgFile> pkg =
      PkgFile::TryOpen(folder_->PathOf(UpdateFolder::kIncomingPkg), folder_->Path());
  if (!pkg) return nullptr;
  return std::make_unique<LockedIncoming>(std::move(*pkg), std::move(*lock), publisher_);
}

void UpdateStaging::DiscardIncoming() {
  std::optional<UpdateLock> lock = folder_->TryLock();
  if (!lock) return;
  DeleteQuietly(folder_->PathOf(UpdateFolder::kIncomingPkg));
}

}  // namespace trd::daemon::update
