/*
 * Ties a login header to one https host and port, and tells for each URL whether the header may go
 * with it. The origin, name and value are checked once, in for_origin; goes_to then only compares,
 * and answers false for good after a withdrawal.
 */
#include "fetch/credential.h"

#include "fetch/http_request.h"

#include <algorithm>
#include <cctype>

namespace corvane::fetch {

boost::system::result<std::shared_ptr<Credential>, std::string> Credential::for_origin(std::string_view origin,
                                                                                       std::string name,
                                                                                       std::string value) {
  auto url = parse_url(origin);
  if (!url || url->scheme != "https" || !url->host || url->host->empty())
    return std::string("the origin is not an https URL with a host");
  if (!is_header_name(name)) return std::string("invalid header name");
  if (!is_header_value(value)) return std::string("invalid header value");
  // Header names ignore case, and the client looks its own up in lower case.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::make_shared<Credential>(*url->host, url->port_or_default(), std::move(name), std::move(value));
}

bool Credential::goes_to(const Url& url) const {
  return !withdrawn() && url.scheme == "https" && url.host && *url.host == host_ && url.port_or_default() == port_;
}

}  // namespace corvane::fetch
