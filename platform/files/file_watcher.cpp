#include "platform/files/file_watcher.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "base/serial_queue.h"
#include "platform/events/event_descriptors.h"

namespace trd::platform::files {

namespace {

constexpr uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                   IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_ONLYDIR;
constexpr uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

// "/a/b/c" → ("/a/b", "c"); "/c" → ("/", "c"); "c" → (".", "c").
std::pair<std::string, std::string> Split(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

struct FileWatcher::Core {
  std::string folder, name, parent, folder_name;
  std::function<void()> on_change;
  std::string thread_name;
  int inotify = -1;
  int folder_watch = -1;
  std::optional<events::WakeEvent> stop;

  ~Core() {
    if (inotify >= 0) ::close(inotify);
  }

  bool WatchFolder() {
    // The same folder gives the same watch again; a folder made anew gives a new one, and the
    // old one's events no longer count.
    int watch = ::inotify_add_watch(inotify, folder.c_str(), kFolderEvents);
    if (watch >= 0 && folder_watch >= 0 && watch != folder_watch) {
      ::inotify_rm_watch(inotify, folder_watch);
    }
    if (watch >= 0) folder_watch = watch;
    return watch >= 0;
  }

  void Run() {
    if (!thread_name.empty()) base::SetCurrentThreadName(thread_name);
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{inotify, POLLIN, 0}, {stop->Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      bool changed = false;
      for (;;) {
        ssize_t n = ::read(inotify, buffer, sizeof buffer);
        if (n <= 0) break;
        for (char* p = buffer; p < buffer + n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(p);
          std::string_view entry = e->len > 0 ? std::string_view(e->name) : std::string_view();
          if (e->wd == folder_watch) {
            if (entry == name || (e->mask & (IN_DELETE_SELF | IN_IGNORED))) changed = true;
            if (e->mask & IN_IGNORED) folder_watch = -1;
          } else if (!parent.empty() && entry == folder_name) {
            WatchFolder();
            changed = true;
          }
          p += sizeof(inotify_event) + e->len;
        }
      }
      if (changed) on_change();
    }
  }
};

std::unique_ptr<FileWatcher> FileWatcher::Start(const std::string& path,
                                                std::function<void()> on_change,
                                                const Options& options, StartFailure* failure) {
  auto fail = [&](StartFailure why) -> std::unique_ptr<FileWatcher> {
    if (failure) *failure = why;
    return nullptr;
  };
  auto core = std::make_shared<Core>();
  std::tie(core->folder, core->name) = Split(path);
  core->on_change = std::move(on_change);
  core->thread_name = options.thread_name;
  core->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (core->inotify < 0) return fail(StartFailure::kNoWatch);
  core->stop = events::WakeEvent::Open();
  if (!core->stop) return fail(StartFailure::kNoWake);
  if (options.folder_may_come_later) {
    std::tie(core->parent, core->folder_name) = Split(core->folder);
    ::inotify_add_watch(core->inotify, core->parent.c_str(), kParentEvents);
    core->WatchFolder();
  } else if (!core->WatchFolder()) {
    return fail(StartFailure::kNoFolder);
  }
  if (failure) *failure = StartFailure::kNone;
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(core)));
}

FileWatcher::FileWatcher(std::shared_ptr<Core> core)
    : core_(std::move(core)), thread_([core = core_] { core->Run(); }) {}

FileWatcher::~FileWatcher() {
  core_->stop->Signal();
  // Dropped from its own callback: the thread ends by itself, and keeps what it uses alive
  // until then.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace trd::platform::files
