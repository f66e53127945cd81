#include "base/asio_cancellation.h"

#include <deque>

namespace trd::base {
namespace detail {

// One wait for a token: completed by the token's callback, or abandoned through
// the handler's cancellation slot.
class TokenWait : public std::enable_shared_from_this<TokenWait> {
 public:
  using Node = PendingWait<>;

  explicit TokenWait(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  void Start(const CancellationToken& token) {
    // The slot and the token both end in Finish; the first one wins. Until then
    // the wait keeps itself alive, as a pending operation must.
    std::weak_ptr<TokenWait> weak = shared_from_this();
    keep_alive_ = shared_from_this();
    auto slot = node_->Slot();
    if (slot.is_connected()) {
      slot.assign([weak](asio::cancellation_type_t) {
        if (auto w = weak.lock()) w->Finish(CancelledError());
      });
    }
    auto registration = token.Register([weak] {
      if (auto w = weak.lock()) w->Finish({});
    });
    std::lock_guard lock(mu_);
    if (node_) node_->registration = std::move(registration);
  }

  void Finish(boost::system::error_code ec) {
    std::shared_ptr<TokenWait> self;  // released last: `this` may go with it
    std::shared_ptr<Node> node;
    {
      std::lock_guard lock(mu_);
      node = std::move(node_);
      self = std::move(keep_alive_);
    }
    if (node) node->Complete(ec);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Node> node_;
  std::shared_ptr<TokenWait> keep_alive_;
};

void StartTokenWait(const CancellationToken& token, std::shared_ptr<PendingWait<>> node) {
  auto wait = std::make_shared<TokenWait>(std::move(node));
  wait->Start(token);
}

}  // namespace detail

}  // namespace trd::base
