// The relay transport against the local relay over real TLS: the upgrade with its refusals,
// the frame rules in both directions, the relay's closes and the unheard watchdog.
#include "daemon/remote/relay_transport.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include "base/asio_cancellation.h"
#include "base/task.h"
#include "base/test_support.h"
#include "daemon/remote/relay_frames.h"
#include "daemon/remote/testing/local_backend.h"

namespace trd::daemon::remote {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LocalRelay;
using testing::TestAuthorityEnvironment;

::testing::Environment* const kAuthority =
    ::testing::AddGlobalTestEnvironment(new TestAuthorityEnvironment);

constexpr char kDevice[] = "aa:bb:cc:dd:ee:01";
constexpr char kToken[] = "device-token-1";

RelayAccess AccessTo(const std::string& address, const std::string& token = kToken) {
  RelayAccess access;
  access.Relay = boost::urls::url(*boost::urls::parse_absolute_uri(address));
  access.Credential = std::make_shared<const BearerCredential>(token);
  return access;
}

std::string Text(const std::optional<std::vector<uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(closed)");
}

// What came of an operation: its value, the connection failure's sentence, or a cancellation.
struct Failure {
  std::string message;
  std::optional<int> status;
  std::optional<std::chrono::seconds> retry_after;
  bool cancelled = false;
};

template <class F>
asio::awaitable<std::optional<Failure>> Catch(F f) {
  try {
    co_await f();
  } catch (const RelayConnectionException& e) {
    co_return Failure{e.what(), e.StatusCode(), e.RetryAfter(), false};
  } catch (const std::exception& e) {
    if (!base::IsCancellation(e)) throw;
    co_return Failure{"", {}, {}, true};
  }
  co_return std::nullopt;
}

class RelayTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TRD_REQUIRE_TEST_AUTHORITY();
    relay_ = std::make_unique<LocalRelay>(LocalRelay::Options{.heartbeat_seconds = 1});
    relay_->AddDevice(kDevice, kToken);
  }

  RelayTransport Transport(
      std::shared_ptr<const host::IClock> clock = host::SystemClock::Instance()) {
    return RelayTransport(host::AgentVersion(1, 2, 3, 4), 1, std::move(clock));
  }

  // Connects and reads the welcome.
  asio::awaitable<std::shared_ptr<IRelayConnection>> Open(RelayTransport& transport) {
    const RelayAccess access = AccessTo(relay_->Address());
    auto connection = co_await transport.ConnectAsync(&access, {});
    const auto welcome = co_await connection->ReceiveAsync(30s, {});
    EXPECT_EQ(RelayFrame::Parse(*welcome).Kind, RelayFrameKind::Message);
    co_return connection;
  }

  Failure ConnectFailure(const RelayAccess& access) {
    RelayTransport transport = Transport();
    auto failure = io_.Run([&]() -> asio::awaitable<std::optional<Failure>> {
      co_return co_await Catch(
          [&]() -> asio::awaitable<void> { co_await transport.ConnectAsync(&access, {}); });
    });
    EXPECT_TRUE(failure.has_value());
    return failure.value_or(Failure{});
  }

  base::testing::IoThreads io_;
  std::unique_ptr<LocalRelay> relay_;
};

TEST_F(RelayTransportTest, RefusesAnAddressTheCredentialMayNotGoToWithoutTheNetwork) {
  for (const char* address : {"ws://127.0.0.1:1/x", "wss://127.0.0.1:1/x?q=1",
                              "wss://u@127.0.0.1:1/", "https://127.0.0.1:1/"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(ConnectFailure(AccessTo(address)).message,
              "The relay address isn't one the credential may go to.");
  }
  EXPECT_TRUE(relay_->Upgrades().empty());
}

TEST_F(RelayTransportTest, RefusedUpgradesCarryTheirStatusAndAskedWait) {
  relay_->Plan(
      R"([{"status":429,"retryAfter":"30"},{"status":503,"retryAfter":"Wed, 21 Oct 2026 07:28:00 GMT"},{"status":503,"retryAfter":"7200"}])");
  const RelayAccess access = AccessTo(relay_->Address());
  Failure f = ConnectFailure(access);
  EXPECT_EQ(f.message, "The relay refused the connection: HTTP 429, asked to wait 30 s.");
  EXPECT_EQ(f.status, 429);
  EXPECT_EQ(f.retry_after, 30s);
  f = ConnectFailure(access);
  EXPECT_EQ(f.message, "The relay refused the connection: HTTP 503.");
  EXPECT_EQ(f.retry_after, std::nullopt);
  EXPECT_EQ(ConnectFailure(access).retry_after, 1h);
  // A token the relay doesn't know: 401, no wait.
  f = ConnectFailure(AccessTo(relay_->Address(), "another-token"));
  EXPECT_EQ(f.message, "The relay refused the connection: HTTP 401.");
  EXPECT_EQ(f.status, 401);
  EXPECT_EQ(f.retry_after, std::nullopt);
}

TEST_F(RelayTransportTest, NamesWhyARelayCouldntBeReached) {
  // A port nobody listens on.
  const Failure closed = ConnectFailure(AccessTo("wss://127.0.0.1:1/v1/agent/connect"));
  EXPECT_EQ(closed.message, "The relay couldn't be reached: ConnectionRefused.");
  EXPECT_EQ(closed.status, std::nullopt);
  // A server whose authority isn't trusted.
  LocalRelay untrusted(LocalRelay::Options{.cert_folder = TestAuthorityEnvironment::Untrusted()});
  untrusted.AddDevice(kDevice, kToken);
  EXPECT_EQ(ConnectFailure(AccessTo(untrusted.Address())).message,
            "The relay couldn't be reached: SecureConnectionError.");
  EXPECT_TRUE(untrusted.Upgrades().empty());
}

TEST_F(RelayTransportTest, GivesUpAnUnansweredUpgradeAfter30sOnItsClock) {
  relay_->Plan(R"([{"stall":true}])");
  auto clock = std::make_shared<host::ManualClock>();
  RelayTransport transport = Transport(clock);
  const RelayAccess access = AccessTo(relay_->Address());
  auto outcome = io_.Start([&]() -> asio::awaitable<std::optional<Failure>> {
    co_return co_await Catch(
        [&]() -> asio::awaitable<void> { co_await transport.ConnectAsync(&access, {}); });
  });
  ASSERT_TRUE(clock->AwaitDelaysAsked(1));
  EXPECT_EQ(clock->DelaysAsked()[0], 30s);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return relay_->Upgrades().size() == 1; }));
  clock->Advance(29s);
  EXPECT_EQ(outcome.wait_for(100ms), std::future_status::timeout);
  clock->Advance(1s);
  ASSERT_TRUE(base::testing::Ready(outcome));
  EXPECT_EQ(outcome.get()->message, "The relay didn't answer within 30 s.");
}

TEST_F(RelayTransportTest, SaysWhoItIsAndReadsWholeMessagesUpTo64KiB) {
  RelayTransport transport = Transport();
  const std::string exact =
      std::string(R"({"type":"x","p":")") + std::string(kRelayFrameLimit - 19, 'p') + "\"}";
  ASSERT_EQ(exact.size(), kRelayFrameLimit);
  io_.Run([&]() -> asio::awaitable<void> {
    auto c = co_await Open(transport);
    relay_->Command(R"({"op":"sendText","text":"{\"type\":\"hello\",\"n\":12345}","fragments":3})");
    EXPECT_EQ(Text(co_await c->ReceiveAsync(30s, {})), R"({"type":"hello","n":12345})");
    relay_->Command(R"({"op":"sendText","text":""})");
    EXPECT_EQ(Text(co_await c->ReceiveAsync(30s, {})), "");
    relay_->Command(R"({"op":"sendText","text":")" + std::string(R"({\"type\":\"x\",\"p\":\")") +
                    std::string(kRelayFrameLimit - 19, 'p') + R"(\"}","fragments":4})");
    EXPECT_EQ(Text(co_await c->ReceiveAsync(30s, {})), exact);
    co_await c->DisposeAsync();
  });
  const std::vector<std::string> upgrades = relay_->Upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_NE(upgrades[0].find(R"("userAgent":")" + transport.UserAgent() + "\""), std::string::npos);
  EXPECT_NE(upgrades[0].find(R"("bearer":"valid")"), std::string::npos);
  EXPECT_NE(transport.UserAgent().find("TovanRemoteDesktop/1.2.3.4 (macOS; "), std::string::npos);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return relay_->Closes().size() == 1; }));
  EXPECT_NE(relay_->Closes()[0].find(R"("code":1000)"), std::string::npos);
}

TEST_F(RelayTransportTest, ClosesOnAnOversizedOrBinaryMessage) {
  struct Case {
    std::string command;
    std::string message;
    int code;
  };
  const Case cases[] = {
      {R"({"op":"sendText","text":")" + std::string(kRelayFrameLimit + 1, 'x') +
           R"(","fragments":2})",
       "The relay sent a frame over 64 KiB.", 1009},
      {R"({"op":"sendBinary","size":10})", "The relay sent a binary frame.", 1003},
      // Text that isn't UTF-8 is a frame the relay sent wrong, whatever the TLS close after it.
      {R"({"op":"sendText","hex":"7b22c328227d"})", "The relay connection failed: Faulted.", 1007},
  };
  RelayTransport transport = Transport();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::size_t closes = relay_->Closes().size();
    auto failure = io_.Run([&]() -> asio::awaitable<std::optional<Failure>> {
      auto connection = co_await Open(transport);
      relay_->Command(c.command);
      auto f = co_await Catch(
          [&]() -> asio::awaitable<void> { co_await connection->ReceiveAsync(30s, {}); });
      co_await connection->DisposeAsync();
      co_return f;
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, c.message);
    ASSERT_TRUE(base::testing::WaitUntil([&] { return relay_->Closes().size() == closes + 1; }));
    EXPECT_NE(relay_->Closes().back().find("\"code\":" + std::to_string(c.code)),
              std::string::npos);
  }
}

// The daemon's own Close goes out and the connection is dropped at once: nothing waits for the
// relay's answer, here one that doesn't come while the relay reads nothing, on a clock that
// stands still.
TEST_F(RelayTransportTest, TheDaemonsOwnCloseDoesntWaitForTheRelaysAnswer) {
  RelayTransport transport = Transport(std::make_shared<host::ManualClock>());
  const std::size_t closes = relay_->Closes().size();
  std::future<std::optional<Failure>> done = asio::co_spawn(
      io_.io(),
      [&]() -> asio::awaitable<std::optional<Failure>> {
        auto connection = co_await Open(transport);
        relay_->Command(R"({"op":"deaf","on":true})");
        relay_->Command(R"({"op":"sendBinary","size":10})");
        auto f = co_await Catch(
            [&]() -> asio::awaitable<void> { co_await connection->ReceiveAsync(30s, {}); });
        co_await connection->DisposeAsync();
        co_return f;
      },
      asio::use_future);
  const bool ended =
      base::testing::WaitUntil([&] { return done.wait_for(0s) == std::future_status::ready; });
  // Reading again, the relay finds the daemon's Close.
  relay_->Command(R"({"op":"deaf","on":false})");
  ASSERT_TRUE(ended);
  const std::optional<Failure> failure = done.get();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "The relay sent a binary frame.");
  ASSERT_TRUE(base::testing::WaitUntil([&] { return relay_->Closes().size() == closes + 1; }));
  EXPECT_NE(relay_->Closes().back().find(R"("code":1003)"), std::string::npos)
      << relay_->Closes().back();
}

TEST_F(RelayTransportTest, TheRelaysCloseEndsReceivingWithItsCodeAndIsAnsweredWith1000) {
  RelayTransport transport = Transport();
  const std::pair<std::string, std::optional<int>> cases[] = {
      {R"({"op":"close","code":4410})", 4410},
      {R"({"op":"close","code":4409})", 4409},
      {R"({"op":"close"})", std::nullopt},
  };
  for (const auto& [command, code] : cases) {
    SCOPED_TRACE(command);
    const std::size_t closes = relay_->Closes().size();
    io_.Run([&]() -> asio::awaitable<void> {
      auto c = co_await Open(transport);
      relay_->Command(command);
      EXPECT_FALSE(co_await c->ReceiveAsync(30s, {}));
      EXPECT_EQ(c->CloseStatus(), code);
      co_await c->DisposeAsync();
    });
    ASSERT_TRUE(base::testing::WaitUntil([&] { return relay_->Closes().size() == closes + 1; }));
    EXPECT_NE(relay_->Closes().back().find(R"("code":1000)"), std::string::npos)
        << relay_->Closes().back();
  }
}

TEST_F(RelayTransportTest, PingsKeepAReceiveWaitingAndSilenceEndsIt) {
  RelayTransport transport = Transport();
  io_.Run([&]() -> asio::awaitable<void> {
    auto c = co_await Open(transport);
    // The relay pings every second; an unheard limit of 2.5 s never runs out meanwhile.
    base::CancellationSource later(3500ms);
    auto heard = co_await Catch(
        [&]() -> asio::awaitable<void> { co_await c->ReceiveAsync(2500ms, later.Token()); });
    EXPECT_TRUE(heard && heard->cancelled);
    co_await c->DisposeAsync();

    auto d = co_await Open(transport);
    relay_->Command(R"({"op":"silent","on":true})");
    const auto start = std::chrono::steady_clock::now();
    auto silent =
        co_await Catch([&]() -> asio::awaitable<void> { co_await d->ReceiveAsync(2s, {}); });
    EXPECT_EQ(silent.value_or(Failure{}).message, "The relay went unheard for 2 s.");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    co_await d->DisposeAsync();
  });
}

TEST_F(RelayTransportTest, SendsGoOutWholeOneAfterAnother) {
  RelayTransport transport = Transport();
  io_.Run([&]() -> asio::awaitable<void> {
    auto c = co_await Open(transport);
    const std::vector<uint8_t> first = RelayOutbound::Offer("ses_a", std::string(60000, 'a'));
    const std::vector<uint8_t> second = RelayOutbound::Ready("ses_b");
    auto executor = co_await asio::this_coro::executor;
    auto a = base::StartTask(executor, c->SendAsync(first, {}));
    auto b = base::StartTask(executor, c->SendAsync(second, {}));
    co_await a.WaitAsync();
    co_await b.WaitAsync();
    a.Result();
    b.Result();
    co_await c->DisposeAsync();
  });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return relay_->Frames().size() == 2; }));
  const auto frames = relay_->Frames();
  const bool ready_first = frames[0].find("\"ready\"") != std::string::npos;
  EXPECT_NE(frames[ready_first ? 1 : 0].find(std::string(60000, 'a')), std::string::npos);
}

TEST_F(RelayTransportTest, CancellingAReceiveIsACancellation) {
  RelayTransport transport = Transport();
  io_.Run([&]() -> asio::awaitable<void> {
    auto c = co_await Open(transport);
    base::CancellationSource soon(200ms);
    auto f = co_await Catch(
        [&]() -> asio::awaitable<void> { co_await c->ReceiveAsync(30s, soon.Token()); });
    EXPECT_TRUE(f && f->cancelled);
    co_await c->DisposeAsync();
  });
}

}  // namespace
}  // namespace trd::daemon::remote
