// The optional login to pixiv: the value of its PHPSESSID cookie, read once at start from a file
// that only its owner may read. With it, pixiv shows the records of R-18 and R-18G works to the
// bot. It goes as a cookie only on https requests to the artwork site's own host (the page, the
// API), never to the image hosts (fetch::Credential keeps that rule), and the bot stops sending it
// once pixiv refuses it.
#pragma once

#include "fetch/credential.h"
#include "fetch/fetch_client.h"

#include <boost/system/result.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace corvane::page {

// Reads the session from the file at `path`, for requests to `origin`: the cookie's value alone
// on one line (a final line break is allowed). A file that cannot be opened, is not a regular
// file, may be read by its group or others, is empty, holds more than one line, or holds
// something that is no cookie value is an error whose text never repeats the file's content.
boost::system::result<std::shared_ptr<fetch::Credential>, std::string> read_pixiv_session(const std::string& path,
                                                                                          std::string_view origin);

// Whether an answer of pixiv's to a request that carried the session refuses the session: a 401.
inline bool refuses_session(unsigned status) { return status == 401; }

// pixiv refused the session that `client` sent: no request of the process carries it from now on,
// and the warn line "The pixiv session was refused; going on without it" is written once.
void session_refused(fetch::FetchClient& client);

}  // namespace corvane::page
