#include "daemon/update/update_http.h"

#include <optional>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "daemon/remote/backend_clients.h"

namespace trd::daemon::update {

namespace {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string UpdateHttp::UserAgent(const host::AgentVersion& version, std::string_view platform) {
  return "TovanRemoteDesktop/" + version.ToString() + " (" + std::string(platform) + "; " +
         std::string(remote::RemoteUserAgent::BuildArchitecture()) + ")";
}

std::shared_ptr<UpdateHttp> UpdateHttp::Create(const host::AgentVersion& version,
                                               std::string_view platform) {
  return std::make_shared<UpdateHttp>(UserAgent(version, platform));
}

UpdateHttp::UpdateHttp(std::string user_agent)
    : user_agent_(std::move(user_agent)), client_(user_agent_, kBound) {}

boost::asio::awaitable<remote::HttpsAnswer> UpdateHttp::GetAsync(
    boost::urls::url_view address, std::span<const remote::HttpsHeader> headers,
    base::CancellationToken cancel) {
  boost::urls::url current(address);
  for (int redirects = 0;; ++redirects) {
    remote::HttpsRequest request;
    request.method = boost::beast::http::verb::get;
    request.endpoint = current;
    request.headers = headers;
    remote::HttpsAnswer answer = co_await client_.SendAsync(request, cancel);
    if (!IsRedirect(answer.Status()) || redirects == kMaxRedirects) co_return answer;
    const std::vector<std::string> locations = answer.HeaderValues("Location");
    if (locations.size() != 1) co_return answer;
    auto reference = boost::urls::parse_uri_reference(locations[0]);
    if (!reference) co_return answer;
    boost::urls::url next;
    if (!boost::urls::resolve(current, *reference, next)) co_return answer;
    // Never from an encrypted connection to a plain one; only to HTTPS (or, from a plain
    // loopback test server, plain HTTP).
    const auto scheme = next.scheme_id();
    if (scheme != boost::urls::scheme::https &&
        !(scheme == boost::urls::scheme::http &&
          current.scheme_id() == boost::urls::scheme::http)) {
      co_return answer;
    }
    current = std::move(next);
  }
}

}  // namespace trd::daemon::update
