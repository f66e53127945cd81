// The local update service (tools/update) run as a child process for tests, over the test
// authority of the backend's tests (daemon/remote/testing/local_backend.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/remote/testing/local_backend.h"

namespace trd::daemon::update::testing {

class LocalUpdateService {
 public:
  LocalUpdateService();
  ~LocalUpdateService();
  LocalUpdateService(const LocalUpdateService&) = delete;
  LocalUpdateService& operator=(const LocalUpdateService&) = delete;

  int Port() const { return server_->Port(); }
  // "https://127.0.0.1:<port>/"
  std::string BaseAddress() const;
  const std::string& StateFolder() const { return state_; }

  // Offers the package at `file` as the latest release, with `version` as its text and the
  // file's own size and SHA-256 unless `extra` (more options of the release command, such
  // as {"--size", "7"}) says otherwise.
  void Offer(const std::string& file, const std::string& version,
             const std::vector<std::string>& extra = {}) const;
  // Offers no release at all.
  void OfferNothing() const;
  // Plans the next answers of a path ("api/v2/firmware-latest"): a JSON array of steps.
  void Plan(const std::string& path, const std::string& steps_json) const;
  // The lines of received.jsonl.
  std::vector<std::string> Received() const;

 private:
  std::string state_;
  std::unique_ptr<remote::testing::NodeServer> server_;
};

}  // namespace trd::daemon::update::testing
