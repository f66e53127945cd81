#include "daemon/ipc/control_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/test_wait.h"
#include "daemon/ipc/testing/run_async.h"
#include "daemon/remote/testing/session_fakes.h"

namespace trd::daemon::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FrameOf;
using testing::SocketPair;

// Reads one frame from a blocking descriptor; none at the end of the stream.
std::optional<std::string> ReadFrame(int fd) {
  auto read_exactly = [fd](char* to, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd, to + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  char header[4];
  if (!read_exactly(header, 4)) return std::nullopt;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i)
    n |= static_cast<uint32_t>(static_cast<uint8_t>(header[i])) << (8 * i);
  std::string body(n, '\0');
  if (!read_exactly(body.data(), n)) return std::nullopt;
  return body;
}

pb::ControlResponse Parsed(const std::optional<std::string>& body) {
  pb::ControlResponse r;
  EXPECT_TRUE(body.has_value());
  if (body) {
    EXPECT_TRUE(r.ParseFromString(*body));
  }
  return r;
}

std::string Hello() {
  pb::ControlRequest m;
  m.mutable_hello()->set_protocol_version(1);
  return FrameOf(m);
}

// What the handlers were asked.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> log;
  void Add(std::string s) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mutex);
    return log;
  }
};

std::string KeyText(AccessKeyBytes key) {
  if (!key) return "none";
  return std::string(reinterpret_cast<const char*>(key->data()), key->size());
}

// Handlers that record every call and answer fixed values.
ControlHandlers Recording(std::shared_ptr<Calls> calls,
                          pb::EnrollOutcome outcome = pb::ENROLL_OUTCOME_ENROLLED) {
  ControlHandlers h;
  h.Status = [calls] {
    calls->Add("status");
    pb::StatusResponse s;
    s.set_agent_version("1.2.3.4");
    s.set_active_session_count(2);
    return s;
  };
  h.Enroll = [calls, outcome](std::string token, AccessKeyBytes key,
                              base::CancellationToken) -> asio::awaitable<pb::EnrollOutcome> {
    calls->Add("enroll " + token + " " + KeyText(key));
    co_return outcome;
  };
  h.AccessKey = [calls](AccessKeyBytes key,
                        base::CancellationToken) -> asio::awaitable<pb::AccessKeyResponse> {
    calls->Add("key " + KeyText(key));
    pb::AccessKeyResponse r;
    r.set_outcome(key ? pb::ACCESS_KEY_OUTCOME_SET : pb::ACCESS_KEY_OUTCOME_REMOVED);
    co_return r;
  };
  h.AccessKeyId = [] { return std::optional<std::string>("0a1b"); };
  h.AccessKeyIfNone = [calls](std::span<const uint8_t> key,
                              base::CancellationToken) -> asio::awaitable<pb::AccessKeyResponse> {
    calls->Add("key-if-none " + KeyText(key));
    pb::AccessKeyResponse r;
    r.set_outcome(pb::ACCESS_KEY_OUTCOME_ALREADY_SET);
    co_return r;
  };
  h.RemoveAccessKeyEndingProtection =
      [calls](base::CancellationToken) -> asio::awaitable<pb::AccessKeyResponse> {
    calls->Add("end-protection");
    pb::AccessKeyResponse r;
    r.set_outcome(pb::ACCESS_KEY_OUTCOME_REMOVED);
    co_return r;
  };
  return h;
}

// One connection served on a thread of its own; the test plays the client over a real socket.
class Served {
 public:
  Served() : work_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {}
  ~Served() {
    ::shutdown(pair_.peer.native_handle(), SHUT_RDWR);
    if (result_.valid()) result_.wait();
    work_.reset();
    io_.stop();
    runner_.join();
  }

  void Start(ControlHandlers handlers, CallerCheck check = CallerCheck::Allowed,
             std::chrono::milliseconds hello_limit = 5s,
             std::chrono::milliseconds request_limit = 5s) {
    auto check_caller = [check, this] {
      ++checks_;
      if (check == CallerCheck::TokenUnreadable)
        throw host::interop::AccessDeniedException("The peer went.");
      return check;
    };
    result_ = asio::co_spawn(
        io_,
        ControlConnection::ServeAsync(pair_.daemon, pair_.daemon, check_caller, std::move(handlers),
                                      hello_limit, request_limit, cancel_.Token()),
        asio::use_future);
  }
  // The served connection's end: the daemon's side is closed, as the listener does.
  ControlResult Result() {
    ControlResult r = result_.get();
    asio::post(io_, [this] { pair_.daemon.close(); });
    return r;
  }
  void Send(const std::string& bytes, bool end = false) { pair_.PeerWrite(bytes, end); }
  std::optional<std::string> Frame() { return ReadFrame(pair_.peer.native_handle()); }
  // Everything left, once the daemon's side has closed.
  std::string Rest() { return pair_.PeerReadAll(); }
  int Checks() const { return checks_; }
  base::CancellationSource& Cancel() { return cancel_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  SocketPair pair_{io_};
  std::thread runner_;
  std::future<ControlResult> result_;
  base::CancellationSource cancel_;
  std::atomic<int> checks_{0};
};

pb::ControlRequest Enroll(std::string token, std::string key = "", bool remove = false) {
  pb::ControlRequest r;
  r.mutable_enroll()->set_registration_token(std::move(token));
  r.mutable_enroll()->set_access_key(std::move(key));
  r.mutable_enroll()->set_remove_access_key(remove);
  return r;
}

pb::ControlRequest AccessKey(std::string key, bool only_if_none = false,
                             bool end_protection = false) {
  pb::ControlRequest r;
  r.mutable_access_key()->set_key(std::move(key));
  r.mutable_access_key()->set_only_if_none(only_if_none);
  r.mutable_access_key()->set_end_protection(end_protection);
  return r;
}

const std::string kKey(16, 'K');

TEST(ControlConnection, AnswersEachRequestWithItsHandler) {
  struct Case {
    const char* name;
    pb::ControlRequest request;
    ControlOutcome outcome;
    std::vector<std::string> calls;
    std::function<void(const pb::ControlResponse&)> check;
  };
  pb::ControlRequest status;
  status.mutable_status();
  pb::ControlRequest update;
  update.mutable_update_hold();
  std::vector<Case> cases = {
      {"status",
       status,
       ControlOutcome::StatusServed,
       {"status"},
       [](const pb::ControlResponse& r) {
         EXPECT_EQ(r.status().agent_version(), "1.2.3.4");
         EXPECT_EQ(r.status().active_session_count(), 2u);
       }},
      {"enroll",
       Enroll("tok-1"),
       ControlOutcome::EnrollServed,
       {"enroll tok-1 none"},
       [](const pb::ControlResponse& r) {
         EXPECT_EQ(r.enroll().outcome(), pb::ENROLL_OUTCOME_ENROLLED);
         EXPECT_EQ(r.enroll().access_key_id(), "0a1b");
       }},
      {"enroll with a key",
       Enroll("tok-2", kKey),
       ControlOutcome::EnrollServed,
       {"enroll tok-2 " + kKey},
       nullptr},
      {"a token of 1,024 characters",
       Enroll(std::string(1024, '~')),
       ControlOutcome::EnrollServed,
       {"enroll " + std::string(1024, '~') + " none"},
       nullptr},
      {"set a key",
       AccessKey(kKey),
       ControlOutcome::AccessKeyServed,
       {"key " + kKey},
       [](const pb::ControlResponse& r) {
         EXPECT_EQ(r.access_key().outcome(), pb::ACCESS_KEY_OUTCOME_SET);
       }},
      {"remove the key", AccessKey(""), ControlOutcome::AccessKeyServed, {"key none"}, nullptr},
      {"a key only if none",
       AccessKey(kKey, true),
       ControlOutcome::AccessKeyServed,
       {"key-if-none " + kKey},
       [](const pb::ControlResponse& r) {
         EXPECT_EQ(r.access_key().outcome(), pb::ACCESS_KEY_OUTCOME_ALREADY_SET);
       }},
      {"removal ending the protection",
       AccessKey("", false, true),
       ControlOutcome::AccessKeyServed,
       {"end-protection"},
       nullptr},
      {"update hold without holds",
       update,
       ControlOutcome::UpdateHoldServed,
       {},
       [](const pb::ControlResponse& r) {
         EXPECT_EQ(r.update_hold().outcome(), pb::UPDATE_HOLD_OUTCOME_NOT_AVAILABLE);
       }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = std::make_shared<Calls>();
    Served served;
    served.Start(Recording(calls));
    served.Send(Hello());
    EXPECT_EQ(Parsed(served.Frame()).welcome().protocol_version(), 1u);
    served.Send(FrameOf(c.request));
    pb::ControlResponse answer = Parsed(served.Frame());
    ControlResult result = served.Result();
    EXPECT_EQ(result.Outcome, c.outcome);
    EXPECT_EQ(result.Error, nullptr);
    EXPECT_EQ(calls->Get(), c.calls);
    if (c.check) c.check(answer);
    EXPECT_EQ(served.Rest(), "");  // one answer, then the end
  }
}

TEST(ControlConnection, EnrollmentAnswers) {
  // Only a successful enrollment names its key id.
  {
    auto calls = std::make_shared<Calls>();
    Served served;
    served.Start(Recording(calls, pb::ENROLL_OUTCOME_TOKEN_REJECTED));
    served.Send(Hello());
    served.Frame();
    served.Send(FrameOf(Enroll("tok")));
    pb::ControlResponse r = Parsed(served.Frame());
    EXPECT_EQ(r.enroll().outcome(), pb::ENROLL_OUTCOME_TOKEN_REJECTED);
    EXPECT_EQ(r.enroll().access_key_id(), "");
    ControlResult result = served.Result();
    EXPECT_EQ(result.EnrollOutcome, pb::ENROLL_OUTCOME_TOKEN_REJECTED);
  }
  // A key this server can't keep: nothing enrolled.
  {
    auto calls = std::make_shared<Calls>();
    ControlHandlers h = Recording(calls);
    h.AccessKey = nullptr;
    Served served;
    served.Start(std::move(h));
    served.Send(Hello());
    served.Frame();
    served.Send(FrameOf(Enroll("tok", kKey)));
    EXPECT_EQ(Parsed(served.Frame()).enroll().outcome(),
              pb::ENROLL_OUTCOME_ACCESS_KEY_NOT_AVAILABLE);
    ControlResult result = served.Result();
    EXPECT_EQ(result.Outcome, ControlOutcome::AccessKeyNotKept);
    EXPECT_EQ(result.EnrollOutcome, pb::ENROLL_OUTCOME_ACCESS_KEY_NOT_AVAILABLE);
    EXPECT_TRUE(calls->Get().empty());
  }
  // Removing the key goes to its own handler when there is one, else to Enroll without a key.
  for (bool removing_handler : {true, false}) {
    auto calls = std::make_shared<Calls>();
    ControlHandlers h = Recording(calls);
    if (removing_handler) {
      h.EnrollRemovingAccessKey =
          [calls](std::string token,
                  base::CancellationToken) -> asio::awaitable<pb::EnrollOutcome> {
        calls->Add("enroll-removing " + token);
        co_return pb::ENROLL_OUTCOME_ENROLLED;
      };
    }
    Served served;
    served.Start(std::move(h));
    served.Send(Hello());
    served.Frame();
    served.Send(FrameOf(Enroll("tok", "", true)));
    served.Frame();
    served.Result();
    EXPECT_EQ(calls->Get(), std::vector<std::string>{removing_handler ? "enroll-removing tok"
                                                                      : "enroll tok none"});
  }
}

TEST(ControlConnection, RequestsThatFailTheirChecksEndAfterTheWelcome) {
  pb::ControlRequest hello;
  hello.mutable_hello()->set_protocol_version(1);
  pb::ControlRequest nothing;
  nothing.mutable_status();
  nothing.clear_request();
  pb::ControlRequest key_hold;
  key_hold.mutable_access_key_hold();
  struct Case {
    const char* name;
    pb::ControlRequest request;
  };
  std::vector<Case> cases = {
      {"removal together with a key", Enroll("tok", kKey, true)},
      {"token of 1,025 characters", Enroll(std::string(1025, 'a'))},
      {"empty token", Enroll("")},
      {"token with a space", Enroll("to ken")},
      {"token with DEL", Enroll("tok\x7f")},
      {"token with a non-ASCII character", Enroll("t\xc3\xa9")},
      {"enroll key of 15 bytes", Enroll("tok", std::string(15, 'k'))},
      {"key of 17 bytes", AccessKey(std::string(17, 'k'))},
      {"only if none without a key", AccessKey("", true)},
      {"end protection with only if none", AccessKey("", true, true)},
      {"end protection with a key", AccessKey(kKey, false, true)},
      {"hello as the request", hello},
      {"nothing set", nothing},
      {"access-key hold without holds", key_hold},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = std::make_shared<Calls>();
    Served served;
    served.Start(Recording(calls));
    served.Send(Hello());
    served.Frame();
    // A request with nothing set but an unknown field, so that its frame isn't empty.
    served.Send(c.request.ByteSizeLong() ? FrameOf(c.request)
                                         : testing::Frame(std::string("\x78\x00", 2)));
    ControlResult result = served.Result();
    EXPECT_EQ(result.Outcome, ControlOutcome::ProtocolViolation);
    EXPECT_EQ(result.Error, nullptr);
    EXPECT_EQ(served.Rest(), "");
    EXPECT_TRUE(calls->Get().empty());
  }
}

TEST(ControlConnection, BrokenFramesAndSilence) {
  struct Case {
    const char* name;
    std::function<void(Served&)> client;
    ControlOutcome outcome;
    bool error;
    bool welcome;
  };
  std::string over(4, '\0');
  over[0] = 0x01;
  over[2] = 0x01;  // 65,537 bytes announced
  std::vector<Case> cases = {
      {"no Hello in time", [](Served&) {}, ControlOutcome::TimedOut, true, false},
      {"first frame not Hello",
       [](Served& s) {
         pb::ControlRequest r;
         r.mutable_status();
         s.Send(FrameOf(r));
       },
       ControlOutcome::ProtocolViolation, true, false},
      {"Hello over 64 bytes", [](Served& s) { s.Send(testing::Frame(std::string(65, '\x08'))); },
       ControlOutcome::ProtocolViolation, true, false},
      {"closed before the Hello", [](Served& s) { s.Send("", true); },
       ControlOutcome::ProtocolViolation, true, false},
      {"no request in time", [](Served& s) { s.Send(Hello()); }, ControlOutcome::TimedOut, true,
       true},
      {"closed after the Welcome", [](Served& s) { s.Send(Hello(), true); },
       ControlOutcome::ProtocolViolation, false, true},
      {"a request over 65,536 bytes", [&](Served& s) { s.Send(Hello() + over); },
       ControlOutcome::ProtocolViolation, true, true},
      {"a malformed request", [](Served& s) { s.Send(Hello() + testing::Frame("\xff\xff")); },
       ControlOutcome::ProtocolViolation, true, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = std::make_shared<Calls>();
    Served served;
    served.Start(Recording(calls), CallerCheck::Allowed, 300ms, 300ms);
    c.client(served);
    ControlResult result = served.Result();
    EXPECT_EQ(result.Outcome, c.outcome);
    EXPECT_EQ(result.Error != nullptr, c.error);
    std::string written = served.Rest();
    pb::ControlResponse welcome;
    welcome.mutable_welcome()->set_protocol_version(1);
    EXPECT_EQ(written, c.welcome ? FrameOf(welcome) : "");
    EXPECT_TRUE(calls->Get().empty());
  }
}

TEST(ControlConnection, RejectedCallerGetsNothing) {
  for (CallerCheck check : {CallerCheck::NotAdministrator, CallerCheck::TokenUnreadable}) {
    auto calls = std::make_shared<Calls>();
    Served served;
    served.Start(Recording(calls), check);
    served.Send(Hello());
    ControlResult result = served.Result();
    EXPECT_EQ(result.Outcome, ControlOutcome::CallerRejected);
    EXPECT_EQ(result.Check, check);
    EXPECT_EQ(result.Error != nullptr, check == CallerCheck::TokenUnreadable);
    EXPECT_EQ(served.Rest(), "");
    EXPECT_EQ(served.Checks(), 1);
  }
}

TEST(ControlConnection, HandlerFailurePassesOn) {
  ControlHandlers h = Recording(std::make_shared<Calls>());
  h.Status = []() -> pb::StatusResponse {
    throw host::interop::InvalidOperationException("The GeneratedUID of user 7 couldn't be read.");
  };
  Served served;
  served.Start(std::move(h));
  pb::ControlRequest status;
  status.mutable_status();
  served.Send(Hello() + FrameOf(status));
  EXPECT_THROW(served.Result(), host::interop::InvalidOperationException);
}

TEST(ControlConnection, AccessKeyHoldLastsUntilTheClientCloses) {
  remote::testing::MemoryRegistry registry;
  pb::ControlRequest hold;
  hold.mutable_access_key_hold();

  // The client closes: the hold ends with the connection.
  {
    ControlHandlers h = Recording(std::make_shared<Calls>());
    h.HoldForAccessKey = ControlHandlers::ForAccessKeyHold(registry.sessions);
    Served served;
    served.Start(std::move(h));
    served.Send(Hello() + FrameOf(hold));
    served.Frame();
    pb::ControlResponse answer = Parsed(served.Frame());
    EXPECT_EQ(answer.access_key_hold().outcome(), pb::ACCESS_KEY_HOLD_OUTCOME_HELD);
    EXPECT_EQ(answer.access_key_hold().active_session_count(), 0u);
    EXPECT_TRUE(registry.sessions->AccessKeyShown());
    served.Send("", true);
    EXPECT_EQ(served.Result().Outcome, ControlOutcome::AccessKeyHoldServed);
    EXPECT_FALSE(registry.sessions->AccessKeyShown());
  }
  // A byte during the hold breaks the protocol; the hold is released all the same.
  {
    ControlHandlers h = Recording(std::make_shared<Calls>());
    h.HoldForAccessKey = ControlHandlers::ForAccessKeyHold(registry.sessions);
    Served served;
    served.Start(std::move(h));
    served.Send(Hello() + FrameOf(hold));
    served.Frame();
    served.Frame();
    served.Send("x");
    EXPECT_EQ(served.Result().Outcome, ControlOutcome::ProtocolViolation);
    EXPECT_FALSE(registry.sessions->AccessKeyShown());
  }
  // The daemon's stop passes on and releases the hold.
  {
    ControlHandlers h = Recording(std::make_shared<Calls>());
    h.HoldForAccessKey = ControlHandlers::ForAccessKeyHold(registry.sessions);
    Served served;
    served.Start(std::move(h));
    served.Send(Hello() + FrameOf(hold));
    served.Frame();
    served.Frame();
    served.Cancel().Cancel();
    EXPECT_THROW(served.Result(), boost::system::system_error);
    EXPECT_FALSE(registry.sessions->AccessKeyShown());
  }
}

TEST(ControlConnection, OverlappingHoldsAndTheLimit) {
  remote::testing::MemoryRegistry registry;
  pb::ControlRequest hold;
  hold.mutable_access_key_hold();
  auto start = [&](Served& served, std::chrono::steady_clock::duration limit) {
    ControlHandlers h = Recording(std::make_shared<Calls>());
    h.HoldForAccessKey = ControlHandlers::ForAccessKeyHold(registry.sessions);
    h.AccessKeyHoldLimit = limit;
    served.Start(std::move(h));
    served.Send(Hello() + FrameOf(hold));
    served.Frame();
    served.Frame();
  };
  Served first, second;
  start(first, 1h);
  start(second, 200ms);
  // The second hold's limit passes: the daemon closes that connection, the first still holds.
  EXPECT_EQ(second.Result().Outcome, ControlOutcome::AccessKeyHoldServed);
  EXPECT_EQ(second.Rest(), "");
  EXPECT_TRUE(registry.sessions->AccessKeyShown());
  first.Send("", true);
  EXPECT_EQ(first.Result().Outcome, ControlOutcome::AccessKeyHoldServed);
  EXPECT_FALSE(registry.sessions->AccessKeyShown());
}

// The command line's end of a hold: Closed fires when the daemon ends the hold, never when the
// client lets go of it itself.
TEST(AccessKeyHoldConnection, ClosedOnlyWhenTheDaemonEndsTheHold) {
  remote::testing::MemoryRegistry registry;
  for (bool daemon_ends_it : {true, false}) {
    SCOPED_TRACE(daemon_ends_it ? "the limit passes" : "the client lets go");
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    SocketPair pair(io);
    ControlHandlers h = Recording(std::make_shared<Calls>());
    h.HoldForAccessKey = ControlHandlers::ForAccessKeyHold(registry.sessions);
    h.AccessKeyHoldLimit = daemon_ends_it ? std::chrono::milliseconds(200) : std::chrono::hours(1);
    std::future<ControlResult> served = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<ControlResult> {
          ControlResult r = co_await ControlConnection::ServeAsync(
              pair.daemon, pair.daemon, [] { return CallerCheck::Allowed; }, std::move(h), {});
          pair.daemon.close();  // as the listener does once the handler has ended
          co_return r;
        },
        asio::use_future);
    pb::ControlRequest hold;
    hold.mutable_access_key_hold();
    std::vector<ControlStep> steps;
    std::optional<pb::ControlResponse> answer =
        asio::co_spawn(io,
                       ControlExchange::RequestAsync(
                           pair.peer, hold, [&](ControlStep s) { steps.push_back(s); }, {}),
                       asio::use_future)
            .get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->access_key_hold().outcome(), pb::ACCESS_KEY_HOLD_OUTCOME_HELD);
    EXPECT_EQ(steps,
              (std::vector<ControlStep>{ControlStep::Handshake, ControlStep::WaitingForAnswer}));
    auto connection = std::make_unique<AccessKeyHoldConnection>(std::move(pair.peer));
    EXPECT_TRUE(registry.sessions->AccessKeyShown());
    if (daemon_ends_it) {
      EXPECT_TRUE(
          base::testing::WaitUntil([&] { return connection->Closed().IsCancellationRequested(); }));
    }
    asio::co_spawn(io, connection->DisposeAsync(), asio::use_future).get();
    EXPECT_EQ(served.get().Outcome, ControlOutcome::AccessKeyHoldServed);
    EXPECT_EQ(connection->Closed().IsCancellationRequested(), daemon_ends_it);
    EXPECT_FALSE(registry.sessions->AccessKeyShown());
    work.reset();
    runner.join();
  }
}

TEST(EnrollEndsClose, ASuccessfulEnrollmentEndsTheClose) {
  remote::testing::MemoryRegistry registry;
  registry.sign_ins->present.push_back({7, "ACC", ""});
  asio::io_context io;
  for (pb::EnrollOutcome outcome :
       {pb::ENROLL_OUTCOME_TOKEN_REJECTED, pb::ENROLL_OUTCOME_ENROLLED}) {
    SCOPED_TRACE(outcome);
    if (!registry.sessions->Closed()) {
      ASSERT_EQ(registry.sessions->Close(7, "ACC", nullptr, nullptr), remote::CloseOutcome::Closed);
    }
    std::vector<remote::CloseBlock> ended;
    pb::EnrollOutcome got = testing::RunAsync(
        io, EnrollEndsClose::RunAsync(
                [outcome]() -> asio::awaitable<pb::EnrollOutcome> { co_return outcome; },
                registry.sessions, [&](const remote::CloseBlock& b) { ended.push_back(b); }));
    EXPECT_EQ(got, outcome);
    if (outcome == pb::ENROLL_OUTCOME_ENROLLED) {
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0].SignIn->Account, "ACC");
      EXPECT_FALSE(registry.sessions->Closed());
    } else {
      EXPECT_TRUE(ended.empty());
      EXPECT_TRUE(registry.sessions->Closed());
    }
  }
}

TEST(ControlMessages, Checks) {
  EXPECT_TRUE(ControlMessages::IsRegistrationToken("!~"));
  EXPECT_FALSE(ControlMessages::IsRegistrationToken(std::string("a\0b", 3)));
  EXPECT_TRUE(ControlMessages::IsAccessKey(""));
  EXPECT_TRUE(ControlMessages::IsAccessKey(kKey));
  EXPECT_FALSE(ControlMessages::IsAccessKey(std::string(1, 'k')));
}

}  // namespace
}  // namespace trd::daemon::ipc
