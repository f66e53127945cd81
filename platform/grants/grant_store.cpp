#include "platform/grants/grant_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#ifndef TRD_GRANTS_DIR
#define TRD_GRANTS_DIR "/Library/Application Support/Tovan Platform/Grants"
#endif

namespace trd::platform::grants {

namespace {

// Root-owned and writable only by its owner.
bool Trusted(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool TrustedFolder(const std::string& folder) {
  struct stat st;
  return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && Trusted(st);
}

std::optional<std::string> ReadTrusted(const std::string& folder, const std::string& name) {
  if (!TrustedFolder(folder)) return std::nullopt;
  int fd = open((folder + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && Trusted(st) && st.st_size <= 4096) {
    std::string content(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = read(fd, content.data(), content.size());
    if (n >= 0) {
      content.resize(static_cast<size_t>(n));
      text = std::move(content);
    }
  }
  close(fd);
  return text;
}

bool WriteWhole(const std::string& path, std::string_view text) {
  const std::string part = path + ".part";
  int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(part.c_str(), path.c_str()) == 0;
  if (!ok) unlink(part.c_str());
  return ok;
}

}  // namespace

const char* FileName(Grant grant) {
  switch (grant) {
    case Grant::kScreenRecording:
      return "screen-recording";
    case Grant::kAccessibility:
      return "accessibility";
    case Grant::kRemoteDesktop:
      return "remote-desktop";
  }
  return "unknown";
}

std::optional<Grant> FromServiceName(const std::string& service) {
  if (service == "kTCCServiceScreenCapture") return Grant::kScreenRecording;
  if (service == "kTCCServiceAccessibility") return Grant::kAccessibility;
  if (service == "kTCCServiceRemoteDesktop") return Grant::kRemoteDesktop;
  return std::nullopt;
}

std::string GrantStore::DefaultFolder() {
  if (const char* folder = std::getenv("TRD_GRANTS_DIR"); folder && *folder) return folder;
  return TRD_GRANTS_DIR;
}

GrantStore::GrantStore(std::string folder) : folder_(std::move(folder)) {}

bool GrantStore::IsGranted(Grant grant) const {
  std::optional<std::string> text = ReadTrusted(folder_, FileName(grant));
  if (!text) return false;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return *text == "allowed";
}

bool GrantStore::Set(Grant grant, bool allowed) const {
  // The folder and any missing parents, owner-writable only.
  for (size_t at = 1; at <= folder_.size(); ++at) {
    if (at < folder_.size() && folder_[at] != '/') continue;
    const std::string part = folder_.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return WriteWhole(folder_ + "/" + FileName(grant), allowed ? "allowed\n" : "denied\n");
}

bool GrantStore::Clear(Grant grant) const {
  return unlink((folder_ + "/" + FileName(grant)).c_str()) == 0 || errno == ENOENT;
}

void GrantStore::RecordRequest(Grant grant) const {
  if (!TrustedFolder(folder_)) return;
  const std::string path = folder_ + "/" + FileName(grant) + ".requests";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = std::to_string(getpid()) + "\n";
  [[maybe_unused]] ssize_t n = write(fd, line.data(), line.size());
  close(fd);
}

int GrantStore::RequestCount(Grant grant) const {
  std::optional<std::string> text =
      ReadTrusted(folder_, std::string(FileName(grant)) + ".requests");
  if (!text) return 0;
  int lines = 0;
  for (char c : *text) lines += c == '\n';
  return lines;
}

}  // namespace trd::platform::grants
