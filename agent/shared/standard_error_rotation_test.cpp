#include "agent/shared/standard_error_rotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace trd::agent::shared {
namespace {

namespace fs = std::filesystem;
using Outcome = StandardErrorRotation::Outcome;

class StandardErrorRotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "trd-rotation-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    log_ = (dir_ / "agent.log").string();
    previous_ = (dir_ / "agent.1.log").string();
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    fs::remove_all(dir_);
  }

  // Opens `path` for appending, creating it, and grows it to `size` bytes.
  int OpenLog(const std::string& path, off_t size = 0, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    EXPECT_GE(fd, 0) << path;
    if (size > 0) {
      EXPECT_EQ(::ftruncate(fd, size), 0);
    }
    fds_.push_back(fd);
    return fd;
  }

  Outcome Rotate(int fd) {
    const std::string_view files[] = {log_};
    return StandardErrorRotation::rotateIfDue(fd, files);
  }

  static ino_t InodeOf(int fd) {
    struct stat st;
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_ino;
  }
  static ino_t InodeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void Write(int fd, std::string_view text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  fs::path dir_;
  std::string log_;
  std::string previous_;
  std::vector<int> fds_;
};

TEST(StandardErrorRotationNames, PreviousFile) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"/var/log/a.log", "/var/log/a.1.log"},
      {"a.log", "a.1.log"},
      {"/var/log/com.qk.vrx.remote-desktop.agent.log",
       "/var/log/com.qk.vrx.remote-desktop.agent.1.log"},
      {"/var/log/.log", std::nullopt},
      {".log", std::nullopt},
      {"/var/log/a.txt", std::nullopt},
      {"/var/log.d/a", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(StandardErrorRotation::previousFile(path), expected) << path;
  }
  EXPECT_EQ(StandardErrorRotation::loginWindowAgentFiles[0],
            "/var/log/com.qk.vrx.remote-desktop.agent.log");
  EXPECT_EQ(StandardErrorRotation::loginWindowAgentFiles[1],
            "/var/log/com.qk.vrx.remote-desktop.agent-dev.log");
}

TEST_F(StandardErrorRotationTest, RotatesAtFourMebibytesAndCutsAtThirtyTwo) {
  struct Case {
    off_t size;
    bool rotated;
    off_t previous_size;
  };
  const Case cases[] = {
      {LogFileLimits::rotateBytes - 1, false, 0},
      {LogFileLimits::rotateBytes, true, LogFileLimits::rotateBytes},
      {LogFileLimits::maxFileBytes, true, LogFileLimits::maxFileBytes},
      {LogFileLimits::maxFileBytes + 1, true, LogFileLimits::maxFileBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    fs::remove(log_);
    fs::remove(previous_);
    const int fd = OpenLog(log_, c.size);
    const ino_t before = InodeOf(fd);
    const Outcome outcome = Rotate(fd);
    if (!c.rotated) {
      EXPECT_EQ(outcome, Outcome::notDue());
      EXPECT_EQ(InodeOf(fd), before);
      EXPECT_FALSE(fs::exists(previous_));
      continue;
    }
    EXPECT_EQ(outcome, Outcome::rotated(previous_));
    EXPECT_EQ(InodeOf(previous_), before);
    EXPECT_EQ(static_cast<off_t>(fs::file_size(previous_)), c.previous_size);
    // The descriptor now writes, appending, into the new empty file under the old name.
    EXPECT_EQ(InodeOf(fd), InodeOf(log_));
    EXPECT_EQ(fs::file_size(log_), 0u);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_APPEND);
    Write(fd, "after\n");
    EXPECT_EQ(Read(log_), "after\n");
    EXPECT_FALSE(fs::exists(log_ + ".new"));
    EXPECT_FALSE(fs::exists(log_ + ".old"));
  }
}

TEST_F(StandardErrorRotationTest, LeavesDescriptorsThatAreNoCandidateLogFile) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  fds_.push_back(pipe_fds[0]);
  fds_.push_back(pipe_fds[1]);
  const int dev_null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  fds_.push_back(dev_null);

  const std::string target = (dir_ / "real.log").string();
  const int linked_fd = OpenLog(target, LogFileLimits::rotateBytes);
  fs::create_symlink(target, log_);

  const std::string text = (dir_ / "agent.txt").string();
  const int text_fd = OpenLog(text, LogFileLimits::rotateBytes);
  const int elsewhere_fd = OpenLog((dir_ / "other.log").string(), LogFileLimits::rotateBytes);

  const std::string_view log_files[] = {log_};
  const std::string_view text_files[] = {text};
  struct Case {
    const char* name;
    int fd;
    std::span<const std::string_view> files;
  };
  const Case cases[] = {
      {"pipe", pipe_fds[1], log_files},
      {"/dev/null", dev_null, log_files},
      {"reached only through a symbolic link", linked_fd, log_files},
      {"not a .log name", text_fd, text_files},
      {"not among the candidates", elsewhere_fd, log_files},
  };
  for (const Case& c : cases) {
    const ino_t before = InodeOf(c.fd);
    EXPECT_EQ(StandardErrorRotation::rotateIfDue(c.fd, c.files), Outcome::notALogFile()) << c.name;
    EXPECT_EQ(InodeOf(c.fd), before) << c.name;
  }
  EXPECT_EQ(fs::file_size(target), static_cast<std::uintmax_t>(LogFileLimits::rotateBytes));
  EXPECT_THROW(StandardErrorRotation::rotateIfDue(-1, log_files), RotationFailure);
  try {
    StandardErrorRotation::rotateIfDue(-1, log_files);
  } catch (const RotationFailure& failure) {
    EXPECT_EQ(failure, RotationFailure("fstat", EBADF));
    EXPECT_STREQ(failure.what(), "fstat failed: errno 9.");
  }
}

TEST_F(StandardErrorRotationTest, RotatesTheCandidateThatNamesTheFile) {
  const std::string dev_log = (dir_ / "agent-dev.log").string();
  const int fd = OpenLog(dev_log, LogFileLimits::rotateBytes);
  const std::string_view files[] = {log_, dev_log};
  EXPECT_EQ(StandardErrorRotation::rotateIfDue(fd, files),
            Outcome::rotated((dir_ / "agent-dev.1.log").string()));
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(StandardErrorRotationTest, ReplacesPreviousGenerationRemovesLeftoversKeepsMode) {
  std::ofstream(previous_) << "older generation\n";
  std::ofstream(log_ + ".new") << "leftover\n";
  std::ofstream(log_ + ".old") << "leftover\n";
  const int fd = OpenLog(log_, 0, 0640);
  ASSERT_EQ(::fchmod(fd, 0640), 0);
  const std::string lines(LogFileLimits::rotateBytes, 'x');
  Write(fd, lines);

  const mode_t old_mask = ::umask(077);
  const Outcome outcome = Rotate(fd);
  ::umask(old_mask);

  EXPECT_EQ(outcome, Outcome::rotated(previous_));
  EXPECT_EQ(Read(previous_), lines);
  EXPECT_FALSE(fs::exists(log_ + ".new"));
  EXPECT_FALSE(fs::exists(log_ + ".old"));
  struct stat st;
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(StandardErrorRotationTest, FailedStepsLeaveTheLogInPlace) {
  struct Case {
    const char* name;
    std::string blocked;  // made a non-empty directory, which no unlink or rename removes
    RotationFailure expected;
  };
  const Case cases[] = {
      {"new file can't be created", log_ + ".new", RotationFailure("open", EEXIST)},
      {"previous generation can't be replaced", previous_, RotationFailure("rename", EISDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(fs::path(c.blocked) / "inside");
    const int fd = OpenLog(log_);
    Write(fd, std::string(LogFileLimits::rotateBytes, 'y'));
    const ino_t before = InodeOf(fd);
    try {
      Rotate(fd);
      ADD_FAILURE() << "no failure";
    } catch (const RotationFailure& failure) {
      EXPECT_EQ(failure, c.expected) << failure.what();
    }
    EXPECT_EQ(InodeOf(fd), before);
    EXPECT_EQ(InodeOf(log_), before);
    EXPECT_EQ(fs::file_size(log_), static_cast<std::uintmax_t>(LogFileLimits::rotateBytes));
    EXPECT_FALSE(fs::exists(log_ + ".old"));
    if (c.blocked != log_ + ".new") {
      EXPECT_FALSE(fs::exists(log_ + ".new"));
    }
    // The lock is released on every path: a second try gets as far again.
    EXPECT_THROW(Rotate(fd), RotationFailure);
  }
}

// Another process that opened the log itself keeps writing into what becomes the
// previous generation; the rotating process writes into the new file. No line
// is lost or lands twice.
TEST_F(StandardErrorRotationTest, SecondWriterKeepsWritingIntoPreviousGeneration) {
  const int fd = OpenLog(log_);
  Write(fd, std::string(LogFileLimits::rotateBytes, '#') + "\n");

  constexpr int kChildLines = 20000;
  constexpr int kParentLines = 2000;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int own = ::open(log_.c_str(), O_WRONLY | O_APPEND);
    if (own < 0) ::_exit(2);
    ::close(ready[0]);
    for (int i = 0; i < kChildLines; ++i) {
      const std::string line = "child " + std::to_string(i) + "\n";
      if (::write(own, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
      if (i == 100) {
        char go = 1;
        if (::write(ready[1], &go, 1) != 1) ::_exit(4);
      }
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char go;
  ASSERT_EQ(::read(ready[0], &go, 1), 1);
  ::close(ready[0]);

  for (int i = 0; i < kParentLines / 2; ++i) Write(fd, "parent " + std::to_string(i) + "\n");
  EXPECT_EQ(Rotate(fd), Outcome::rotated(previous_));
  for (int i = kParentLines / 2; i < kParentLines; ++i)
    Write(fd, "parent " + std::to_string(i) + "\n");

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto lines_of = [](const std::string& text) {
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("#")) lines.insert(line);
    }
    return lines;
  };
  const auto previous = lines_of(Read(previous_));
  const auto current = lines_of(Read(log_));
  for (int i = 0; i < kChildLines; ++i) {
    ASSERT_EQ(previous.count("child " + std::to_string(i)), 1u) << i;
  }
  for (int i = 0; i < kParentLines; ++i) {
    const std::string line = "parent " + std::to_string(i);
    ASSERT_EQ((i < kParentLines / 2 ? previous : current).count(line), 1u) << line;
  }
  EXPECT_EQ(previous.size(), static_cast<std::size_t>(kChildLines + kParentLines / 2));
  EXPECT_EQ(current.size(), static_cast<std::size_t>(kParentLines / 2));
}

// Two processes with their own open files of one log rotate at the same time:
// one rotates, the other is excluded, and the log's name never goes missing.
TEST_F(StandardErrorRotationTest, ConcurrentRotationsRotateOnceAndKeepTheName) {
  constexpr int kRounds = 40;
  OpenLog(log_);
  int go[2];
  int done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    ::close(done[0]);
    for (int round = 0; round < kRounds; ++round) {
      const int own = ::open(log_.c_str(), O_WRONLY | O_APPEND);
      if (own < 0) ::_exit(2);
      char byte;
      if (::read(go[0], &byte, 1) != 1) ::_exit(3);
      char result;
      try {
        result = static_cast<char>(Rotate(own).kind());
      } catch (...) {
        result = 'F';
      }
      ::close(own);
      if (::write(done[1], &result, 1) != 1) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(done[1]);

  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  std::thread watcher([&] {
    struct stat st;
    while (!stop.load()) {
      if (::lstat(log_.c_str(), &st) != 0) missing.fetch_add(1);
    }
  });

  int rotations = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int own = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(own, 0);
    ASSERT_EQ(::ftruncate(own, LogFileLimits::rotateBytes), 0);
    // The child opens its file before this point in the next round's handshake,
    // so both descriptors refer to the same due file.
    const char byte = 1;
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    const Outcome mine = Rotate(own);
    ::close(own);
    char theirs;
    ASSERT_EQ(::read(done[0], &theirs, 1), 1);
    ASSERT_NE(theirs, 'F');
    const int rotated_here = mine.kind() == Outcome::Case::rotated ? 1 : 0;
    const int rotated_there = theirs == static_cast<char>(Outcome::Case::rotated) ? 1 : 0;
    EXPECT_EQ(rotated_here + rotated_there, 1) << "round " << round;
    rotations += rotated_here + rotated_there;
  }
  stop.store(true);
  watcher.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(rotations, kRounds);
  EXPECT_EQ(missing.load(), 0);
}

}  // namespace
}  // namespace trd::agent::shared
