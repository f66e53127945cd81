#include "platform/ui/file_notices.h"

#include <gio/gio.h>

namespace trd::platform::ui {

std::shared_ptr<FileNotices> FileNotices::Watch(const std::vector<std::string>& paths,
                                                std::function<void()> changed) {
  std::shared_ptr<FileNotices> notices(new FileNotices());
  notices->changed_ = std::move(changed);
  for (const std::string& path : paths) {
    GFile* file = g_file_new_for_path(path.c_str());
    GFileMonitor* monitor = g_file_monitor_file(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
    g_object_unref(file);
    if (!monitor) continue;
    g_signal_connect(
        monitor, "changed",
        G_CALLBACK((+[](GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer self) {
          static_cast<FileNotices*>(self)->changed_();
        })),
        notices.get());
    notices->monitors_.push_back(monitor);
  }
  return notices;
}

FileNotices::~FileNotices() {
  for (void* monitor : monitors_) {
    g_file_monitor_cancel(G_FILE_MONITOR(monitor));
    g_object_unref(monitor);
  }
}

}  // namespace trd::platform::ui
