#include "platform/files/directory_paths.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace trd::platform::files {
namespace {

namespace fs = std::filesystem;

TEST(DirectoryPathsTest, ABindGoesToTheOpenDirectoryEvenWhenItsPathMoved) {
  char tmpl[] = "/tmp/trd-dirpath-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  fs::create_directory(root / "sockets");
  int dir = ::open((root / "sockets").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // The folder is moved away and another takes its path.
  fs::rename(root / "sockets", root / "moved");
  fs::create_directory(root / "sockets");

  const std::string path = PathThroughDirectory(dir, "s.sock");
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(fs::is_socket(root / "moved" / "s.sock"));
  EXPECT_FALSE(fs::exists(root / "sockets" / "s.sock"));
  ::close(s);
  ::close(dir);
  fs::remove_all(root);
}

}  // namespace
}  // namespace trd::platform::files
