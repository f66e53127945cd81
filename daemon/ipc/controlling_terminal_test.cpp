#include "daemon/ipc/controlling_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_wait.h"
#include "daemon/ipc/testing/peer_process.h"

namespace trd::daemon::ipc {
namespace {

std::string Text(const std::optional<base::SecretBytes>& line) {
  return line ? std::string(line->View()) : std::string("(none)");
}

// A pseudo-terminal: the program's end is the terminal, the test types at the other.
struct Pty {
  Pty() {
    int m = -1, s = -1;
    EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    master.Reset(m);
    slave_fd = s;
  }
  ControllingTerminal Terminal() { return ControllingTerminal(base::UniqueDescriptor(slave_fd)); }
  void Type(const std::string& bytes) const {
    ASSERT_EQ(::write(master.Get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // What the program wrote so far (and the terminal's echo), waiting until `until` shows.
  std::string ScreenUntil(const std::string& until) {
    base::testing::WaitUntil([&] {
      pollfd p{master.Get(), POLLIN, 0};
      while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        char buf[512];
        ssize_t n = ::read(master.Get(), buf, sizeof buf);
        if (n <= 0) break;
        screen.append(buf, static_cast<size_t>(n));
      }
      return screen.find(until) != std::string::npos;
    });
    return screen;
  }
  void RawInput() const {
    termios t{};
    ::tcgetattr(slave_fd, &t);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    ::tcsetattr(slave_fd, TCSANOW, &t);
  }
  base::UniqueDescriptor master;
  int slave_fd = -1;
  std::string screen;
};

TEST(ControllingTerminal, ReadsLinesWithinTheBuffer) {
  struct Case {
    std::string typed;
    std::string line;
  };
  const Case cases[] = {
      {"hello\n", "hello"},
      {std::string(256, 'k') + "\n", std::string(256, 'k')},
      {std::string(257, 'k') + "\n", "(none)"},  // refused, not cut
      {"key\r\r\n", "key"},
      {"\n", ""},
      {"caf\xc3\xa9 \xff!\n", "caf\xc3\xa9 \xef\xbf\xbd!"},
  };
  for (const Case& c : cases) {
    Pty pty;
    pty.RawInput();  // carriage returns reach the program as typed
    ControllingTerminal terminal = pty.Terminal();
    pty.Type(c.typed);
    EXPECT_EQ(Text(terminal.ReadLineCore()), c.line) << c.typed.size() << " bytes typed";
  }
}

TEST(ControllingTerminal, EndOfInput) {
  Pty pty;
  ControllingTerminal terminal = pty.Terminal();
  pty.Type("\x04");  // end of input at the start of a line
  EXPECT_FALSE(terminal.ReadLineCore());
  pty.Type("part\x04\x04");  // a partial line, then the end
  EXPECT_EQ(Text(terminal.ReadLineCore()), "part");
}

TEST(ControllingTerminal, ReadLineWritesThePromptAndClearScreenTheSequence) {
  Pty pty;
  ControllingTerminal terminal = pty.Terminal();
  std::optional<base::SecretBytes> answer;
  std::thread reader([&] { answer = terminal.ReadLine("Type yes: "); });
  pty.ScreenUntil("Type yes: ");
  pty.Type("yes\n");
  reader.join();
  EXPECT_EQ(Text(answer), "yes");
  EXPECT_TRUE(terminal.ClearScreen());
  terminal.WriteLine("done");
  EXPECT_NE(pty.ScreenUntil("done\r\n").find("Type yes: yes\r\n\x1b[H\x1b[2J\x1b[3Jdone\r\n"),
            std::string::npos)
      << pty.screen;
}

TEST(ControllingTerminal, SecretIsReadWithEchoOffAndTheSettingsComeBack) {
  Pty pty;
  ControllingTerminal terminal = pty.Terminal();
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave_fd, &before), 0);
  ASSERT_NE(before.c_lflag & ECHO, 0u);
  std::optional<base::SecretBytes> secret;
  std::thread reader([&] { secret = terminal.ReadSecret("Key: "); });
  pty.ScreenUntil("Key: ");
  termios during{};
  ASSERT_EQ(::tcgetattr(pty.slave_fd, &during), 0);
  EXPECT_EQ(during.c_lflag & ECHO, 0u);
  pty.Type("s3cret\n");
  reader.join();
  EXPECT_EQ(Text(secret), "s3cret");
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.slave_fd, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  std::string screen = pty.ScreenUntil("Key: \r\n");
  EXPECT_EQ(screen.find("s3cret"), std::string::npos) << screen;
}

TEST(ControllingTerminal, NotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::UniqueDescriptor read_end(fds[0]);
  ControllingTerminal terminal{base::UniqueDescriptor(fds[1])};
  EXPECT_FALSE(terminal.ReadSecret("Key: "));
  ::close(fds[1]);  // nothing held the prompt back
  char byte;
  EXPECT_EQ(::read(read_end.Get(), &byte, 1), 0);

  // A descriptor that can't be written: clearing fails.
  ControllingTerminal read_only{base::UniqueDescriptor(::open("/dev/null", O_RDONLY))};
  EXPECT_FALSE(read_only.ClearScreen());
  EXPECT_EQ(ControllingTerminal::Open("/nonexistent/tty"), nullptr);
}

TEST(ControllingTerminal, AProcessWithoutATerminalHasNone) {
  testing::PeerProcess child([] {
    if (::setsid() < 0) return 2;
    return ControllingTerminal::Open() == nullptr ? 0 : 1;
  });
  EXPECT_EQ(child.Wait(), 0);
}

TEST(ControllingTerminal, AnInterruptWhileEchoIsOffRestoresItAndClears) {
  Pty pty;
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave_fd, &before), 0);
  testing::PeerProcess child([&] {
    ControllingTerminal terminal = pty.Terminal();
    (void)terminal.ReadSecret("Key: ");
    return 0;
  });
  pty.ScreenUntil("Key: ");
  termios during{};
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] { return ::tcgetattr(pty.slave_fd, &during) == 0 && (during.c_lflag & ECHO) == 0; }));
  pty.Type("half");
  ::kill(child.pid(), SIGINT);
  EXPECT_EQ(child.Wait(), 128 + SIGINT);  // the interrupt still ends the process
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.slave_fd, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  std::string screen = pty.ScreenUntil(std::string(ControllingTerminal::kClearSequence));
  EXPECT_EQ(screen.find("half"), std::string::npos) << screen;
}

}  // namespace
}  // namespace trd::daemon::ipc
