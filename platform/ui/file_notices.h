// Change notices of a few files, delivered on the main thread: the stand-in
// for the workspace's session notifications, which follow the console record.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trd::platform::ui {

class FileNotices {
 public:
  // Calls `changed` on the main thread after any of `paths` is created,
  // written, replaced or removed; the files need not exist yet. Main thread.
  static std::shared_ptr<FileNotices> Watch(const std::vector<std::string>& paths,
                                            std::function<void()> changed);
  ~FileNotices();

 private:
  FileNotices() = default;
  std::function<void()> changed_;
  std::vector<void*> monitors_;
};

}  // namespace trd::platform::ui
