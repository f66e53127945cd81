#include "platform/sysctl/sysctl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace trd::platform::sysctl {
namespace {

class SysctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "trd-sysctl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    sources_.os_release = dir_ + "/os-release";
    sources_.dmi_model = dir_ + "/product_name";
    sources_.proc_stat = dir_ + "/stat";
    sources_.kernel_release = "6.1.0-test";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  std::string dir_;
  SysctlSources sources_;
};

TEST_F(SysctlTest, VersionBuildAndModelFromTheirFiles) {
  Write(sources_.os_release, "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
  Write(sources_.dmi_model, "Standard PC (Q35 + ICH9, 2009)\n");
  EXPECT_EQ(ByName("kern.osproductversion", sources_), "12");
  // Without a BUILD_ID the kernel's release stands for the build.
  EXPECT_EQ(ByName("kern.osversion", sources_), "6.1.0-test");
  EXPECT_EQ(ByName("hw.model", sources_), "Standard PC (Q35 + ICH9, 2009)");

  Write(sources_.os_release, "VERSION_ID=12\nBUILD_ID='rolling'\n");
  EXPECT_EQ(ByName("kern.osproductversion", sources_), "12");
  EXPECT_EQ(ByName("kern.osversion", sources_), "rolling");
}

TEST_F(SysctlTest, MissingSourcesAndUnknownNamesGiveNone) {
  EXPECT_EQ(ByName("kern.osproductversion", sources_), std::nullopt);
  EXPECT_EQ(ByName("hw.model", sources_), std::nullopt);
  EXPECT_EQ(ByName("kern.no.such.name", sources_), std::nullopt);
  Write(sources_.os_release, "NAME=x\n");
  EXPECT_EQ(ByName("kern.osproductversion", sources_), std::nullopt);
  EXPECT_EQ(BootTimeSeconds(sources_), std::nullopt);
}

TEST_F(SysctlTest, BootTimeIsTheKernelsBtime) {
  Write(sources_.proc_stat, "cpu  1 2 3\nintr 5\nbtime 1735689600\nprocesses 9\n");
  EXPECT_EQ(BootTimeSeconds(sources_), 1735689600);
  // The machine's own is some time before now.
  std::optional<int64_t> real = BootTimeSeconds();
  ASSERT_TRUE(real.has_value());
  EXPECT_LT(*real, ::time(nullptr));
}

}  // namespace
}  // namespace trd::platform::sysctl
