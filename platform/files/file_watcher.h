// Change notices of one file: a thread of the watcher's own calls back after each batch of
// changes that touch the file (written and closed, made, renamed to or from, deleted, its owner
// or mode changed). Only the file's folder is watched, so a file that is replaced by a rename
// (the way the programs write their records) is still seen.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace trd::platform::files {

class FileWatcher {
 public:
  struct Options {
    // Also watch the folder's parent, so a folder that is made (or made again) later is watched
    // from then on. Without it the folder must be there when watching starts.
    bool folder_may_come_later = false;
    // The name of the watcher's thread; empty leaves the inherited one.
    std::string thread_name;
  };
  enum class StartFailure {
    kNone,
    kNoWatch,   // the kernel gave no watch
    kNoWake,    // the stop signal can't be made
    kNoFolder,  // the folder can't be watched (and it may not come later)
  };

  // Starts watching the file at `path`. `on_change` runs on the watcher's thread, never twice
  // at once, and must not throw. None on failure, with the step that failed in `failure`.
  static std::unique_ptr<FileWatcher> Start(const std::string& path,
                                            std::function<void()> on_change, const Options& options,
                                            StartFailure* failure = nullptr);

  // Stops the notices: waits for a running `on_change` to end, unless it is the caller.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

 private:
  struct Core;
  explicit FileWatcher(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace trd::platform::files
