#include "platform/codesign/running_code.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/process/process_readings.h"

namespace trd::platform::codesign {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

constexpr std::string_view kRequirement =
    R"(anchor maker and identifier "com.example.app" and team "TEAM1")";

// A copy of the test program, started with its standard input and output on pipes (as root, or
// as `user`); it says "ready" once it runs and ends when its input ends.
class Running {
 public:
  Running(const std::string& program, std::vector<std::string> args = {}, std::string preload = "",
          uid_t user = 0) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string env_text = "LD_PRELOAD=" + preload;
    char* envp[] = {preload.empty() ? nullptr : env_text.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (user != 0 && (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0))
        ::_exit(126);
      ::execve(program.c_str(), argv.data(), envp);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    char ready[6];
    ready_ = ::read(out[0], ready, sizeof ready) == 6;
    ::close(out[0]);
    int error = 0;
    handle_ = process::ProcessHandle::Open(pid_, &error);
    start_ = process::ProcessReadings::StartTime(pid_).value_or(0);
  }
  ~Running() {
    ::close(input_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool Ready() const { return ready_; }
  pid_t Pid() const { return pid_; }
  CodeCheck Check(const TrustAnchors& anchors, uint32_t start_bits) const {
    return RunningCode::Check(handle_, pid_, start_bits, kRequirement, anchors);
  }
  CodeCheck Check(const TrustAnchors& anchors) const {
    return Check(anchors, static_cast<uint32_t>(start_));
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool ready_ = false;
  process::ProcessHandle handle_;
  uint64_t start_ = 0;
};

class RunningCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mappings of another process are opened through its entry, which takes root.
    if (::geteuid() != 0) GTEST_SKIP() << "reading another process's mappings needs root";
    std::string pattern = (fs::temp_directory_path() / "trd-running-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    ::chmod(folder_.c_str(), 0755);
    anchors_.keys["maker"] = maker_.Public();
  }
  void TearDown() override {
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  // A copy of the test program, signed by `key` (or not signed).
  std::string Program(const std::string& name, const SigningKey* key,
                      const char* identifier = "com.example.app") {
    std::string path = folder_ + "/" + name;
    fs::copy_file(TRD_CODESIGN_TEST_PROGRAM, path, fs::copy_options::overwrite_existing);
    if (key) CodeSigning::SignPath(path, *key, identifier, "TEAM1");
    return path;
  }

  std::string folder_;
  SigningKey maker_ = SigningKey::Generate();
  TrustAnchors anchors_;
};

TEST_F(RunningCodeTest, TheRunningCodeMustBeTheMakersSignedFile) {
  SigningKey other = SigningKey::Generate();
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Running>()> start;
    CodeCheck expected;
  };
  std::vector<Case> cases = {
      {"signed", [&] { return std::make_unique<Running>(Program("a", &maker_)); },
       CodeCheck::Satisfied},
      {"unsigned", [&] { return std::make_unique<Running>(Program("b", nullptr)); },
       CodeCheck::NotSigned},
      {"signed by another key", [&] { return std::make_unique<Running>(Program("c", &other)); },
       CodeCheck::UntrustedSigner},
      {"signed as another program",
       [&] { return std::make_unique<Running>(Program("d", &maker_, "com.example.other")); },
       CodeCheck::RequirementNotMet},
      {"a signed file put in its place after it started",
       [&] {
         std::string path = Program("e", nullptr);
         auto running = std::make_unique<Running>(path);
         std::string signed_copy = Program("e-signed", &maker_);
         fs::rename(signed_copy, path);
         fs::rename(signed_copy + ".signature", path + ".signature");
         return running;
       },
       CodeCheck::NotSigned},
      {"the signature of another file put beside it",
       [&] {
         std::string path = Program("f", nullptr);
         Program("f-signed", &maker_);
         fs::copy_file(folder_ + "/f-signed.signature", path + ".signature");
         // The same bytes as the signed copy: make them differ, as another build would.
         std::FILE* f = std::fopen(path.c_str(), "ab");
         std::fputc(0, f);
         std::fclose(f);
         return std::make_unique<Running>(path);
       },
       CodeCheck::Modified},
      {"writing its own code",
       [&] {
         return std::make_unique<Running>(Program("g", &maker_), std::vector<std::string>{"--jit"});
       },
       CodeCheck::ForeignCode},
      {"a library of the user's preloaded",
       [&] {
         std::string library = folder_ + "/libpreload.so";
         fs::copy_file(TRD_CODESIGN_TEST_PRELOAD, library);
         EXPECT_EQ(::chown(library.c_str(), 65534, 65534), 0);
         return std::make_unique<Running>(Program("h", &maker_), std::vector<std::string>{},
                                          library);
       },
       CodeCheck::ForeignCode},
      {"a root library anybody may write preloaded",
       [&] {
         std::string library = folder_ + "/libopen.so";
         fs::copy_file(TRD_CODESIGN_TEST_PRELOAD, library);
         EXPECT_EQ(::chmod(library.c_str(), 0666), 0);
         return std::make_unique<Running>(Program("i", &maker_), std::vector<std::string>{},
                                          library);
       },
       CodeCheck::ForeignCode},
      {"a root library nobody else may write preloaded",
       [&] {
         std::string library = folder_ + "/libroot.so";
         fs::copy_file(TRD_CODESIGN_TEST_PRELOAD, library);
         EXPECT_EQ(::chmod(library.c_str(), 0644), 0);
         return std::make_unique<Running>(Program("j", &maker_), std::vector<std::string>{},
                                          library);
       },
       CodeCheck::Satisfied},
      {"run by a user, out of reach of the user's other processes",
       [&] {
         return std::make_unique<Running>(Program("k", &maker_), std::vector<std::string>{}, "",
                                          kNobody);
       },
       CodeCheck::Satisfied},
      {"run by a user, dumpable: its memory open to the user's other processes",
       [&] {
         return std::make_unique<Running>(Program("l", &maker_),
                                          std::vector<std::string>{"--dumpable"}, "", kNobody);
       },
       CodeCheck::Dumpable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Running> running = c.start();
    ASSERT_TRUE(running->Ready());
    EXPECT_EQ(running->Check(anchors_), c.expected);
  }
}

TEST_F(RunningCodeTest, ATracedProcessFails) {
  Running running(Program("traced", &maker_));
  ASSERT_TRUE(running.Ready());
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, running.Pid(), nullptr, nullptr), 0);
  EXPECT_EQ(running.Check(anchors_), CodeCheck::Traced);
  // Once the tracer has let go, the same process passes.
  ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, running.Pid(), nullptr, nullptr), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(running.Pid(), &status, __WALL), running.Pid());
  ASSERT_EQ(::ptrace(PTRACE_DETACH, running.Pid(), nullptr, nullptr), 0);
  EXPECT_EQ(running.Check(anchors_), CodeCheck::Satisfied);
}

TEST_F(RunningCodeTest, TheProcessMustStillBeThere) {
  std::string path = Program("gone", &maker_);
  {
    Running running(path);
    ASSERT_TRUE(running.Ready());
    // Another start time: the pid names another process now.
    uint32_t start =
        static_cast<uint32_t>(process::ProcessReadings::StartTime(running.Pid()).value());
    EXPECT_EQ(running.Check(anchors_, start + 1), CodeCheck::ProcessGone);
  }
  // A handle of a process that has ended, whatever now has its pid.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  process::ProcessHandle handle = process::ProcessHandle::Open(child);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(RunningCode::Check(handle, child, 0, kRequirement, anchors_), CodeCheck::ProcessGone);
  EXPECT_EQ(RunningCode::Check(process::ProcessHandle(), ::getpid(), 0, kRequirement, anchors_),
            CodeCheck::ProcessGone);
  EXPECT_EQ(RunningCode::Check(handle, child, 0, "no requirement", anchors_),
            CodeCheck::BadRequirement);
}

}  // namespace
}  // namespace trd::platform::codesign
