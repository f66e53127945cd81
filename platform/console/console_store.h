// The console-user record: who is signed in at the machine's console, with the
// audit session of the console's sign-in. The daemon reads it to tell the
// console user's processes from others, and to know whether the console is at
// the login window.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace trd::platform::console {

// One sign-in session listed in the record.
struct ConsoleSessionEntry {
  uint32_t user_id = 0;
  int32_t audit_session_id = 0;
  bool on_console = false;
  friend bool operator==(const ConsoleSessionEntry&, const ConsoleSessionEntry&) = default;
};

// The record as the store holds it. An empty name or a missing user id is kept
// as read; judging them is the reader's business.
struct ConsoleUserRecord {
  std::string name;
  std::optional<uint32_t> user_id;
  // The audit session of the console's sign-in, when the record names one.
  std::optional<int32_t> audit_session_id;
  std::vector<ConsoleSessionEntry> sessions;
  friend bool operator==(const ConsoleUserRecord&, const ConsoleUserRecord&) = default;
};

enum class ConsoleReadStatus {
  kRecord = 0,    // a user is named: the record holds who
  kNoRecord = 1,  // nobody is signed in: the console is at the login window
  kFailed = 2,    // the store could not be read, or its content can't be trusted
};

struct ConsoleReading {
  ConsoleReadStatus status = ConsoleReadStatus::kFailed;
  ConsoleUserRecord record;  // meaningful for kRecord only
  std::string failure;       // why, for kFailed
};

// The store of the console-user record. Reads are one-off and may come from
// any thread.
class ConsoleStore {
 public:
  virtual ~ConsoleStore() = default;
  virtual ConsoleReading ReadConsoleUser() const = 0;
};

// The record kept in a file written by root (the session manager of this
// machine, or a test):
//
//   Name=alice
//   UID=1000
//   Session=7                 the console sign-in's audit session
//   SessionInfo=1000 7 1      one line per sign-in: user id, audit session, on console (0/1)
//
// No file means nobody is signed in. A file that isn't a regular file owned by
// the expected owner, or that others may write, is not trusted (kFailed), and
// so is a line that can't be read.
class FileConsoleStore final : public ConsoleStore {
 public:
  explicit FileConsoleStore(std::string path, uint32_t expected_owner = 0);
  ConsoleReading ReadConsoleUser() const override;
  const std::string& path() const { return path_; }

  // Parses the file's text; exposed for tests.
  static ConsoleReading Parse(std::string_view text);

  // The file's default place on this machine.
  static constexpr const char* kDefaultPath = "/run/com.qk.vrx.remote-desktop/console-user";

 private:
  std::string path_;
  uint32_t expected_owner_;
};

// A store for tests: holds whatever reading it was last given.
class FakeConsoleStore final : public ConsoleStore {
 public:
  FakeConsoleStore();
  ConsoleReading ReadConsoleUser() const override;
  void SetSignedIn(std::string name, uint32_t user_id, int32_t audit_session_id);
  void SetLoginWindow();
  void SetFailing(std::string failure);
  int reads() const;

 private:
  mutable std::mutex mutex_;
  ConsoleReading reading_;
  mutable int reads_ = 0;
};

}  // namespace trd::platform::console
