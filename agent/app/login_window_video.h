// What keeps login-window video to the login window: the video runs only while
// the login window has the console, nobody signed in and the desktop was
// reported; the sign-in barrier passes a session's messages and posts one
// last desktop report at sign-in; the sign-in watcher polls the session
// dictionary; and the readers of that dictionary.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/shared/agent_interfaces.h"
#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/helper_log.h"
#include "platform/console/session_dictionary.h"

namespace trd::agent::app {

enum class LoginWindowState { offConsole, onConsole, signedIn };

struct LoginWindowReading {
  static constexpr std::string_view userNameKey = "kCGSSessionUserNameKey";
  bool onConsole = false;
  std::optional<std::string> userName;
  // None without a dictionary.
  static std::optional<LoginWindowReading> from(
      const std::optional<platform::console::SessionDictionary>& d);
  friend bool operator==(const LoginWindowReading&, const LoginWindowReading&) = default;
};

LoginWindowState LoginWindowStateOf(const std::optional<LoginWindowReading>& reading,
                                    const std::string& loginWindowUser);

class LoginWindowSessionReading {
 public:
  virtual ~LoginWindowSessionReading() = default;
  virtual std::optional<LoginWindowReading> read() = 0;
};

class CGLoginWindowSessionReader final : public LoginWindowSessionReading {
 public:
  explicit CGLoginWindowSessionReader(
      std::shared_ptr<const platform::console::SessionDictionarySource> source);
  std::optional<LoginWindowReading> read() override;

 private:
  std::shared_ptr<const platform::console::SessionDictionarySource> source_;
};

struct LoginWindowConsoleCheck {
  std::shared_ptr<LoginWindowSessionReading> reader;
  std::string loginWindowUser;
  bool isOn() const;
};

class SignInBarrier final : public shared::HelperPosting {
 public:
  static constexpr bool finalScreenLocked = true;
  SignInBarrier(std::shared_ptr<shared::HelperPosting> outbox, shared::HelperLog& log);
  bool post(shared::HelperMessage message) override;
  void whenFirstReported(std::function<void()> callback);
  // Posts the last desktop report and lets nothing pass after it.
  bool close();

 private:
  std::shared_ptr<shared::HelperPosting> outbox_;
  shared::HelperLog& log_;
  std::mutex lock_;
  uint32_t lastSequence_ = 0;
  bool reported_ = false;
  bool closed_ = false;
  std::function<void()> onFirstReport_;
};

class LoginWindowVideo final : public shared::VideoStopping,
                               public std::enable_shared_from_this<LoginWindowVideo> {
 public:
  static std::shared_ptr<LoginWindowVideo> Make(std::shared_ptr<shared::VideoStopping> video,
                                                std::shared_ptr<SignInBarrier> barrier,
                                                bool onConsole, shared::HelperLog& log,
                                                std::function<void(bool)> runningChanged);
  void start(shared::EncoderSettings settings) override;
  void stop() override;
  void apply(shared::EncoderSettings settings) override;
  void requestKeyframe() override;
  void stop(std::function<void()> then) override;
  void consoleChanged(bool onConsole);
  void signIn();

 private:
  LoginWindowVideo(std::shared_ptr<shared::VideoStopping> video,
                   std::shared_ptr<SignInBarrier> barrier, bool onConsole, shared::HelperLog& log,
                   std::function<void(bool)> runningChanged);
  // With lock_ held; gives the line to log.
  std::optional<std::string> update();
  void stopped();
  void log(const std::optional<std::string>& line);

  std::shared_ptr<shared::VideoStopping> video_;
  std::shared_ptr<SignInBarrier> barrier_;
  std::function<void(bool)> runningChanged_;
  shared::HelperLog& log_;
  std::mutex lock_;
  std::optional<shared::EncoderSettings> settings_;
  bool reported_ = false;
  bool onConsole_;
  bool signedIn_ = false;
  bool running_ = false;
  int64_t stopping_ = 0;
  std::vector<std::function<void()>> waiting_;
};

class SignInWatcher final : public std::enable_shared_from_this<SignInWatcher> {
 public:
  SignInWatcher(std::shared_ptr<LoginWindowSessionReading> reader,
                std::shared_ptr<shared::DeadlineScheduler> scheduler, std::chrono::nanoseconds poll,
                std::function<void(LoginWindowState)> onChange);
  void start();
  void stop();

 private:
  void tick();
  std::optional<LoginWindowState> evaluate(const std::optional<LoginWindowReading>& reading);

  std::shared_ptr<LoginWindowSessionReading> reader_;
  std::shared_ptr<shared::DeadlineScheduler> scheduler_;
  std::chrono::nanoseconds poll_{};
  std::function<void(LoginWindowState)> onChange_;
  std::mutex lock_;
  bool running_ = false;
  bool stopped_ = false;
  std::optional<std::string> loginWindowUser_;
  std::optional<LoginWindowState> last_;
};

}  // namespace trd::agent::app
