// The one HTTPS client of the update traffic: the update service's query and the package
// download share it. Its User-Agent is "TovanRemoteDesktop/<a.b.c.d> (<platform>; <arch>)";
// it follows redirects (never from HTTPS to plain HTTP) and sets no time limit of its own
// beyond a bound no caller reaches: each caller links its own limit to the token it passes.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include "base/cancellation.h"
#include "daemon/host/agent_version.h"
#include "daemon/remote/https_client.h"

namespace trd::daemon::update {

class UpdateHttp {
 public:
  // Redirects followed for one request; the answer of the last one is given as it is.
  static constexpr int kMaxRedirects = 10;
  // Only a hang reaches it: the download, the longest caller, allows 30 minutes.
  static constexpr std::chrono::hours kBound{1};

  // The client for `version` on `platform` ("macOS").
  static std::shared_ptr<UpdateHttp> Create(const host::AgentVersion& version,
                                            std::string_view platform);
  // "TovanRemoteDesktop/1.2.3.4 (macOS; x64)", with the build's processor architecture.
  static std::string UserAgent(const host::AgentVersion& version, std::string_view platform);

  explicit UpdateHttp(std::string user_agent);
  const std::string& UserAgentText() const { return user_agent_; }

  // GET `address` with `headers`; completes once the final answer's headers are in. Fails as
  // `remote::HttpsFailure`, or with the cancellation error when `cancel` fires.
  boost::asio::awaitable<remote::HttpsAnswer> GetAsync(boost::urls::url_view address,
                                                       std::span<const remote::HttpsHeader> headers,
                                                       base::CancellationToken cancel);

 private:
  std::string user_agent_;
  remote::HttpsClient client_;
};

}  // namespace trd::daemon::update
