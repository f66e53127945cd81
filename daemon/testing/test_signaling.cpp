#include "daemon/testing/test_signaling.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <filesystem>

#include "base/asio_cancellation.h"
#include "daemon/support/session_audit.h"
#include "ipc/utf.h"

namespace trd::daemon::testing {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using sessions::AllowedOperations;
using sessions::SessionDecline;
using sessions::SessionEndReason;
using Socket = asio::local::stream_protocol::socket;

std::string Line(const json::object& event) { return json::serialize(event); }

std::string Str(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

AllowedOperations OperationsOf(const json::object& o) {
  AllowedOperations operations = AllowedOperations::None;
  if (const json::value* list = o.if_contains("operations"); list != nullptr && list->is_array()) {
    for (const json::value& name : list->as_array()) {
      if (!name.is_string()) continue;
      if (name.as_string() == "view") operations = operations | AllowedOperations::View;
      if (name.as_string() == "control") operations = operations | AllowedOperations::Control;
      if (name.as_string() == "clipboard") operations = operations | AllowedOperations::Clipboard;
      if (name.as_string() == "ctrlAltDel") operations = operations | AllowedOperations::CtrlAltDel;
    }
  }
  return operations;
}

std::optional<SessionEndReason> ReasonNamed(std::string_view name) {
  for (int32_t i = 0; i <= 12; ++i) {
    if (MemberName(static_cast<SessionEndReason>(i)) == name) {
      return static_cast<SessionEndReason>(i);
    }
  }
  return std::nullopt;
}

// The last few characters of a text, cut at a character's start.
std::string Tail(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t start = text.size() - bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

}  // namespace

struct TestSignalingService::State {
  std::mutex mutex;
  std::shared_ptr<Socket> writer;  // a descriptor of its own for writing
  std::shared_ptr<remote::IViewerSession> current;
  bool starting = false;

  void Emit(const std::string& line) {
    std::lock_guard lock(mutex);
    if (writer == nullptr) return;
    boost::system::error_code ec;
    asio::write(*writer, asio::buffer(line + "\n"), ec);
  }
};

namespace {

class TestSessionSignaling final : public remote::ISessionSignaling {
 public:
  TestSessionSignaling(std::shared_ptr<TestSignalingService::State> state, std::string session_id)
      : state_(std::move(state)), session_id_(std::move(session_id)) {}

  asio::awaitable<void> ReadyAsync() override {
    Emit({{"ev", "ready"}});
    co_return;
  }
  asio::awaitable<void> DeclinedAsync(SessionDecline reason,
                                      std::optional<std::chrono::nanoseconds> retry) override {
    json::object e{{"ev", "declined"}, {"reason", std::string(MemberName(reason))}};
    if (retry) {
      e["retryMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(*retry).count();
    }
    Emit(std::move(e));
    co_return;
  }
  asio::awaitable<void> OfferAsync(std::string sdp) override {
    Emit({{"ev", "offer"}, {"sdp", sdp}});
    co_return;
  }
  asio::awaitable<void> CandidateAsync(std::string candidate,
                                       std::optional<std::string> mid) override {
    json::object e{{"ev", "candidate"}, {"candidate", candidate}};
    if (mid) e["mid"] = *mid;
    Emit(std::move(e));
    co_return;
  }
  asio::awaitable<void> EndedAsync(SessionEndReason reason) override {
    Emit({{"ev", "ended"}, {"reason", std::string(MemberName(reason))}});
    co_return;
  }
  // The test signalling keeps no access key: nothing was proved.
  bool AdmitsCertificates(const std::vector<std::string>&) override { return true; }
  bool KeyProved() override { return true; }

 private:
  void Emit(json::object event) {
    event["sessionId"] = session_id_;
    state_->Emit(Line(event));
  }
  std::shared_ptr<TestSignalingService::State> state_;
  std::string session_id_;
};

class TestLocalClipboard final : public sessions::ILocalClipboard {
 public:
  explicit TestLocalClipboard(std::shared_ptr<TestSignalingService::State> state)
      : state_(std::move(state)) {}
  bool TrySet(const std::string& text) override {
    state_->Emit(Line({{"ev", "local"},
                       {"units", ipc::Utf16Length(text)},
                       {"bytes", text.size()},
                       {"head", std::string(ipc::CutToUtf16Units(text, 32))},
                       {"tail", Tail(text, 16)}}));
    return true;
  }

 private:
  std::shared_ptr<TestSignalingService::State> state_;
};

}  // namespace

TestSignalingService::TestSignalingService(asio::any_io_executor executor, RemoteSessionParts parts,
                                           std::string socket_path)
    : BackgroundService(std::move(executor)),
      parts_(std::move(parts)),
      socket_path_(std::move(socket_path)),
      state_(std::make_shared<State>()) {}

void TestSignalingService::Emit(const std::string& line) { state_->Emit(line); }

asio::awaitable<void> TestSignalingService::ExecuteAsync(base::CancellationToken stopping) {
  parts_.clipboard->AttachLocal(std::make_shared<TestLocalClipboard>(state_));
  std::filesystem::remove(socket_path_);
  asio::local::stream_protocol::acceptor acceptor(
      co_await asio::this_coro::executor, asio::local::stream_protocol::endpoint(socket_path_));
  while (true) {
    Socket socket = co_await acceptor.async_accept(base::WithCancellation(stopping));
    co_await Serve(std::move(socket), stopping);
  }
}

asio::awaitable<void> TestSignalingService::Serve(Socket socket, base::CancellationToken stopping) {
  {
    auto writer = std::make_shared<Socket>(socket.get_executor());
    writer->assign(asio::local::stream_protocol(), ::dup(socket.native_handle()));
    std::lock_guard lock(state_->mutex);
    state_->writer = std::move(writer);
  }
  std::string buffer;
  while (true) {
    auto [ec, n] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(buffer), '\n',
        base::WithCancellation(stopping, asio::as_tuple(asio::use_awaitable)));
    if (ec) break;
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    std::string failure;
    try {
      co_await Handle(line);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A request this part couldn't carry out is told, and the next one is read.
    if (!failure.empty())
      Emit(Line({{"ev", "fault"}, {"line", line.substr(0, 200)}, {"what", failure}}));
  }
  std::lock_guard lock(state_->mutex);
  state_->writer.reset();
  stopping.ThrowIfCancellationRequested();
}

asio::awaitable<void> TestSignalingService::Handle(std::string line) {
  json::object o;
  try {
    o = json::parse(line).as_object();
  } catch (const std::exception&) {
    co_return;
  }
  const std::string op = Str(o, "op");
  std::shared_ptr<remote::IViewerSession> current;
  {
    std::lock_guard lock(state_->mutex);
    current = state_->current;
  }
  if (op == "request") {
    remote::ViewerSessionRequest request{Str(o, "sessionId"), OperationsOf(o), Str(o, "viewerId"),
                                         Str(o, "name"), std::nullopt};
    if (request.ViewerDisplayName.empty()) request.ViewerDisplayName = request.ViewerId;
    if (!Str(o, "address").empty()) request.ViewerAddress = Str(o, "address");
    bool busy = false;
    {
      std::lock_guard lock(state_->mutex);
      busy = state_->current != nullptr || state_->starting;
      if (!busy) state_->starting = true;
    }
    if (busy) {
      // As the relay's router: one viewer at a time, another request declined as busy.
      support::SessionAudit::Declined(parts_.audit, request.SessionId, request.ViewerId,
                                      SessionDecline::Busy);
      Emit(Line({{"ev", "declined"}, {"sessionId", request.SessionId}, {"reason", "Busy"}}));
      co_return;
    }
    auto signaling = std::make_shared<TestSessionSignaling>(state_, request.SessionId);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<State> weak = state_;
    // Made before the wait: g++ 12 destroys a capturing lambda twice when it is a temporary of
    // a co_await expression.
    std::function<void()> on_ended = [weak, ended] {
      ended->store(true);
      if (auto state = weak.lock()) {
        {
          std::lock_guard lock(state->mutex);
          state->current.reset();
        }
        state->Emit(Line({{"ev", "gone"}}));
      }
    };
    std::shared_ptr<remote::IViewerSession> session;
    try {
      session = co_await parts_.starter(request, {}, signaling, std::move(on_ended));
    } catch (const std::exception& e) {
      Emit(Line({{"ev", "startFailed"}, {"what", e.what()}}));
    }
    {
      std::lock_guard lock(state_->mutex);
      state_->starting = false;
      if (session != nullptr && !ended->load()) state_->current = session;
    }
    Emit(Line({{"ev", "started"}, {"running", session != nullptr}}));
  } else if (op == "answer" && current != nullptr) {
    current->OnAnswer(Str(o, "sdp"));
  } else if (op == "candidate" && current != nullptr) {
    std::optional<std::string> mid;
    if (o.contains("mid") && o.at("mid").is_string()) mid = Str(o, "mid");
    current->OnCandidate(Str(o, "candidate"), mid);
  } else if (op == "end" && current != nullptr) {
    if (auto reason = ReasonNamed(Str(o, "reason"))) {
      std::optional<std::string> detail;
      if (!Str(o, "detail").empty()) detail = Str(o, "detail");
      co_await current->EndAsync(*reason, detail);
    }
  } else if (op == "localClipboard") {
    std::string text = Str(o, "text");
    if (o.contains("units") && o.at("units").is_int64()) {
      const std::string fill = Str(o, "fill");
      const int64_t units = o.at("units").as_int64();
      text.clear();
      for (int64_t i = 0; i < units; i += int64_t(ipc::Utf16Length(fill))) text += fill;
    }
    const bool taken = parts_.clipboard->FromLocal(text);
    Emit(Line({{"ev", "fromLocal"}, {"taken", taken}}));
  } else if (op == "stop") {
    parts_.local->Stop(Str(o, "account"));
    Emit(Line({{"ev", "done"}, {"op", op}}));
  } else if (op == "close" || op == "reopen") {
    const auto session =
        static_cast<uint32_t>(o.contains("session") ? o.at("session").to_number<int64_t>() : 0);
    if (op == "close") {
      parts_.local->Close(session, Str(o, "account"));
    } else {
      parts_.local->Reopen(session, Str(o, "account"));
    }
    Emit(Line({{"ev", "done"}, {"op", op}}));
  }
}

}  // namespace trd::daemon::testing
