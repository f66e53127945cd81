// Whether, and how, the platform sends the secure attention sequence (Ctrl-Alt-Del) of a
// viewer's request. This platform has none: `NoSecureAttention` sends nothing.
#pragma once

namespace trd::daemon::host {

class ISecureAttention {
 public:
  virtual ~ISecureAttention() = default;
  // Whether the sequence can be sent at all (told to the viewer in "hello").
  virtual bool CanSend() const = 0;
  // Sends it; false when nothing was sent.
  virtual bool TrySend() = 0;
};

class NoSecureAttention final : public ISecureAttention {
 public:
  bool CanSend() const override { return false; }
  bool TrySend() override { return false; }
};

}  // namespace trd::daemon::host
