// The toolkit the indicator's stand-ins are built on: GTK 3 on X11.
#pragma once

#include <memory>

#include "platform/ui/main_thread.h"

namespace trd::platform::ui {

// Connects to the X display named by $DISPLAY. The process then has no window,
// menu or dock entry of its own until it shows one. False when there is no
// display to connect to.
bool InitToolkit();
// Runs the main loop; returns only when QuitMainLoop is called.
void RunMainLoop();
void QuitMainLoop();

// The main thread of the toolkit's default main loop.
std::shared_ptr<MainThread> ToolkitMainThread();

}  // namespace trd::platform::ui
