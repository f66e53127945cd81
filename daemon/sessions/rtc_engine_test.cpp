// The engine bound as the daemon binds it: the plugin paths of the environment and a
// substitute plugin scanner are ignored, and the registry is kept where the daemon says.
#include "daemon/sessions/rtc_engine.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace trd::daemon::sessions {
namespace {

TEST(RtcEngineTest, LoadsPluginsFromTheSystemFolderOnly) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("trd-engine-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "plugins");
  // A plugin where the environment points: the engine must never even look at it.
  const std::string planted = (dir / "plugins" / "libgstplanted.so").string();
  std::ofstream(planted) << "not a plugin";
  ::setenv("GST_PLUGIN_PATH", (dir / "plugins").c_str(), 1);
  ::setenv("GST_PLUGIN_SYSTEM_PATH", (dir / "plugins").c_str(), 1);
  ::setenv("GST_PLUGIN_SCANNER", "/bin/false", 1);
  const std::string registry = (dir / "registry.bin").string();

  RtcEngine::LoadOnlyFromTheSystem(registry);
  ASSERT_NO_THROW(RtcEngine::Bind());
  EXPECT_TRUE(std::filesystem::exists(registry));
  GstPlugin* found = gst_registry_lookup(gst_registry_get(), planted.c_str());
  EXPECT_EQ(found, nullptr);
  if (found != nullptr) gst_object_unref(found);
  // Every plugin known lies in the system's folder.
  GList* plugins = gst_registry_get_plugin_list(gst_registry_get());
  for (GList* p = plugins; p != nullptr; p = p->next) {
    const gchar* file = gst_plugin_get_filename(GST_PLUGIN(p->data));
    if (file == nullptr) continue;  // built into the library
    EXPECT_EQ(std::string(file).rfind(RtcEngine::SystemPluginFolder(), 0), 0u) << file;
  }
  gst_plugin_list_free(plugins);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trd::daemon::sessions
