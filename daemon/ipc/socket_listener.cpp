#include "daemon/ipc/socket_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>

#include "base/asio_cancellation.h"
#include "base/change_notices.h"
#include "daemon/host/interop/failure.h"
#include "daemon/host/interop/lib_system.h"
#include "platform/files/directory_paths.h"

namespace trd::daemon::ipc {

namespace asio = boost::asio;
using host::interop::AccessDeniedException;
using host::interop::ArgumentException;
using host::interop::FileKind;
using host::interop::IoException;
using host::interop::LibSystem;

struct SocketListener::State {
  mutable std::mutex mutex;
  int active = 0;           // serves running
  bool loop_ended = false;  // the accept loop has returned
  std::exception_ptr loop_failure;
  base::ChangeBroadcast changed;
};

namespace {

// The running listeners, for the test seam.
std::mutex g_listeners_mutex;
std::vector<std::weak_ptr<SocketListener>> g_listeners;

void Register(const std::shared_ptr<SocketListener>& listener) {
  std::lock_guard lock(g_listeners_mutex);
  std::erase_if(g_listeners, [](const std::weak_ptr<SocketListener>& l) { return l.expired(); });
  g_listeners.push_back(listener);
}

}  // namespace

std::string_view LogName(SocketRefusalReason reason) {
  return reason == SocketRefusalReason::Busy ? "Busy" : "CallerRejected";
}

std::string LogText(const SocketRefusal& r) {
  std::string error;
  if (r.Error) {
    try {
      std::rethrow_exception(r.Error);
    } catch (const std::exception& e) {
      error = host::interop::FailureText(e);
    } catch (...) {
      error = "unknown failure";
    }
  }
  return "SocketRefusal { Reason = " + std::string(LogName(r.Reason)) +
         ", CallerCheck = " + std::string(CallerCheckName(r.Check)) + ", Error = " + error + " }";
}

SocketListener::SocketListener(asio::any_io_executor executor,
                               std::shared_ptr<const host::SocketDirectory> directory,
                               IpcChannel channel)
    : executor_(std::move(executor)),
      directory_(std::move(directory)),
      channel_(channel),
      name_(SocketPaths::FileName(channel)),
      path_(directory_->PathOf(name_)),
      state_(std::make_shared<State>()) {}

SocketListener::~SocketListener() { stop_.Cancel(); }

std::shared_ptr<SocketListener> SocketListener::Start(
    asio::any_io_executor executor, std::shared_ptr<const host::SocketDirectory> directory,
    IpcChannel channel, CheckPeer check_peer, HandleConnection handle_connection,
    OnRefused on_refused, OnHandlerFault on_handler_fault) {
  if (!directory) throw ArgumentException("directory");
  (void)ChannelName(channel);
  if (!check_peer) throw ArgumentException("checkPeer");
  if (!handle_connection) throw ArgumentException("handleConnection");
  if (!on_refused) throw ArgumentException("onRefused");
  if (!on_handler_fault) throw ArgumentException("onHandlerFault");
  std::shared_ptr<SocketListener> listener(
      new SocketListener(executor, std::move(directory), channel));
  listener->check_peer_ = std::move(check_peer);
  listener->handle_connection_ = std::move(handle_connection);
  listener->on_refused_ = std::move(on_refused);
  listener->on_handler_fault_ = std::move(on_handler_fault);
  listener->Bind();
  Register(listener);
  auto self = listener;
  asio::co_spawn(executor, listener->AcceptLoop(), [self](std::exception_ptr failure) {
    std::lock_guard lock(self->state_->mutex);
    self->state_->loop_ended = true;
    self->state_->loop_failure = failure;
    self->state_->changed.Notify();
  });
  return listener;
}

void SocketListener::Bind() {
  const host::interop::FileDescriptor& dir = directory_->Descriptor();
  const uint32_t owner = directory_->ExpectedOwner();

  // A socket left by an earlier run is removed; anything else of that name is
  // not the daemon's to remove.
  if (std::optional<host::interop::FileEntry> entry = LibSystem::EntryAt(dir, name_)) {
    if (entry->kind != FileKind::Socket || entry->owner != owner) {
      throw IoException(path_ + " is there, and isn't a socket of the daemon's.");
    }
    if (::unlinkat(dir.Get(), name_.c_str(), 0) != 0 && errno != ENOENT) {
      throw LibSystem::Failure("unlinkat", errno);
    }
  }

  auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(executor_);
  acceptor->open(asio::local::stream_protocol());
  // Set before anyone can connect: accepted connections take it from the listening socket, and
  // the kernel names the writer of what is sent even before the accept.
  if (SocketPaths::NamesSenders(channel_)) {
    int on = 1;
    if (::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      throw LibSystem::Failure("setsockopt", errno);
    }
  }
  // Bound through the open directory descriptor, so a path swapped underneath
  // can't redirect the socket elsewhere.
  std::string through = platform::files::PathThroughDirectory(dir.Get(), name_);
  boost::system::error_code ec;
  acceptor->bind(asio::local::stream_protocol::endpoint(through), ec);
  if (ec) throw boost::system::system_error(ec, "bind");

  std::optional<host::interop::FileEntry> bound = LibSystem::EntryAt(dir, name_);
  if (!bound || bound->kind != FileKind::Socket || bound->owner != owner) {
    throw IoException("The socket bound at " + path_ + " isn't in the daemon's socket directory.");
  }
  if (::fchmodat(dir.Get(), name_.c_str(), SocketPaths::SocketMode(channel_),
                 AT_SYMLINK_NOFOLLOW) != 0) {
    throw LibSystem::Failure("fchmodat", errno);
  }
  // Nobody can connect before this: the mode is right by the time anyone can.
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw boost::system::system_error(ec, "listen");
  acceptor_ = std::move(acceptor);
}

asio::awaitable<void> SocketListener::AcceptLoop() {
  auto self = shared_from_this();
  base::CancellationToken stop = stop_.Token();
  struct CloseOnExit {
    asio::local::stream_protocol::acceptor& a;
    ~CloseOnExit() {
      boost::system::error_code ignored;
      a.close(ignored);
    }
  } close_on_exit{*acceptor_};

  base::CancellationSource accept_cancel =
      base::CancellationSource::CreateLinked({stop, fault_wake_.Token()});
  while (!stop.IsCancellationRequested()) {
    auto socket = std::make_shared<UnixSocket>(executor_);
    auto [ec] = co_await acceptor_->async_accept(
        *socket,
        base::WithCancellation(accept_cancel.Token(), asio::as_tuple(asio::use_awaitable)));
    {
      std::lock_guard lock(state_->mutex);
      if (injected_fault_) ec = std::exchange(injected_fault_, {});
    }
    if (ec) {
      if (stop.IsCancellationRequested()) break;
      if (ec == asio::error::connection_aborted) continue;
      if (ec.category() == boost::system::system_category() && LibSystem::IsShortage(ec.value())) {
        try {
          co_await base::Delay(std::chrono::milliseconds(100), stop);
        } catch (...) {
          break;
        }
        continue;
      }
      throw boost::system::system_error(ec, "accept");
    }
    std::optional<SocketCaller> caller = Admit(*socket);
    if (!caller) continue;
    asio::co_spawn(executor_, Serve(socket, std::move(*caller)), asio::detached);
  }
}

std::optional<SocketCaller> SocketListener::Admit(UnixSocket& socket) {
  SocketCaller caller;
  try {
    caller = SocketPeers::Read(socket.native_handle());
    CallerCheck check = check_peer_(caller);
    if (check != CallerCheck::Allowed) {
      Refuse(socket, {SocketRefusalReason::CallerRejected, check, nullptr});
      return std::nullopt;
    }
  } catch (const AccessDeniedException&) {
    Refuse(socket, {SocketRefusalReason::CallerRejected, CallerCheck::TokenUnreadable,
                    std::current_exception()});
    return std::nullopt;
  } catch (...) {
    // A check that failed for another reason: the peer gets nothing, and the
    // failure is the daemon's, reported as a handler fault.
    boost::system::error_code ignored;
    socket.close(ignored);
    on_handler_fault_(std::current_exception());
    return std::nullopt;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (state_->active < IpcLimits::MaxInstances(channel_)) {
      ++state_->active;
      return caller;
    }
  }
  Refuse(socket, {SocketRefusalReason::Busy, CallerCheck::Allowed, nullptr});
  return std::nullopt;
}

void SocketListener::Refuse(UnixSocket& socket, SocketRefusal refusal) {
  boost::system::error_code ignored;
  socket.close(ignored);
  try {
    on_refused_(refusal);
  } catch (...) {
    on_handler_fault_(std::current_exception());
  }
}

asio::awaitable<void> SocketListener::Serve(std::shared_ptr<UnixSocket> socket,
                                            SocketCaller caller) {
  auto self = shared_from_this();
  base::CancellationToken stop = stop_.Token();
  std::exception_ptr failure;
  try {
    co_await handle_connection_(*socket, std::move(caller), stop);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !(stop.IsCancellationRequested() && base::IsCancellation(failure))) {
    try {
      on_handler_fault_(failure);
    } catch (...) {
    }
  }
  boost::system::error_code ignored;
  socket->close(ignored);
  std::lock_guard lock(state_->mutex);
  --state_->active;
  state_->changed.Notify();
}

void SocketListener::FailAcceptsForTesting(IpcChannel channel, boost::system::error_code error) {
  std::vector<std::shared_ptr<SocketListener>> running;
  {
    std::lock_guard lock(g_listeners_mutex);
    for (const std::weak_ptr<SocketListener>& weak : g_listeners) {
      if (auto l = weak.lock(); l && l->channel_ == channel) running.push_back(std::move(l));
    }
  }
  for (const std::shared_ptr<SocketListener>& l : running) {
    {
      std::lock_guard lock(l->state_->mutex);
      if (l->state_->loop_ended) continue;
      l->injected_fault_ = error;
    }
    // Wakes the pending accept, which then ends with the fault.
    l->fault_wake_.Cancel();
  }
}

int SocketListener::Active() const {
  std::lock_guard lock(state_->mutex);
  return state_->active;
}

asio::awaitable<void> SocketListener::WaitForFreeSlotAsync(base::CancellationToken cancel) {
  auto self = shared_from_this();
  base::ChangeSubscription changes = state_->changed.Subscribe();
  const int cap = IpcLimits::MaxInstances(channel_);
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->loop_ended || state_->active < cap) co_return;
    }
    co_await changes.WaitAsync(cancel);
  }
}

asio::awaitable<void> SocketListener::WaitAsync() {
  auto self = shared_from_this();
  base::ChangeSubscription changes = state_->changed.Subscribe();
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->loop_ended) {
        if (state_->loop_failure) std::rethrow_exception(state_->loop_failure);
        co_return;
      }
    }
    co_await changes.WaitAsync();
  }
}

asio::awaitable<void> SocketListener::DisposeAsync() {
  auto self = shared_from_this();
  base::ChangeSubscription changes = state_->changed.Subscribe();
  stop_.Cancel();
  std::exception_ptr failure;
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->loop_ended && state_->active == 0) {
        failure = state_->loop_failure;
        break;
      }
    }
    co_await changes.WaitAsync();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace trd::daemon::ipc
