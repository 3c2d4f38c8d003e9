/*
 * Turns raw pieces of REST requests and gateway frames into plain values, and encodes bytes as
 * base64. The functions share no state and can be called in any order. The JSON readers parse with
 * an error code rather than exceptions, so malformed text ends in a fallback value that the caller
 * has to recognise.
 */
#include "support/fake_discord_reading.h"

#include <boost/json.hpp>
#include <openssl/evp.h>

namespace corvane::test::fake_discord_reading {

namespace json = boost::json;
namespace http = boost::beast::http;
using boost::system::error_code;

std::string base64(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 20 bytes need 28 + 1. The returned length leaves out the NUL, so the
  // resize cuts it off.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

long long op_of(std::string_view text) {
  error_code ec;
  auto value = json::parse(text, ec);
  if (ec || !value.is_object()) return -1;
  const auto* op = value.get_object().if_contains("op");
  return op && op->is_int64() ? op->get_int64() : -1;
}

std::string channel_of(std::string_view target) {
  for (std::string_view prefix : {"/api/v8/channels/", "/api/v10/channels/"}) {
    if (!target.starts_with(prefix)) continue;
    target.remove_prefix(prefix.size());
    // "/api/v10/channels/42/messages" gives "42"; with no further slash, the whole rest is the id.
    return std::string(target.substr(0, target.find('/')));
  }
  return "0";
}

json::object payload_of(const http::request<http::string_body>& request) {
  const std::string_view type = request[http::field::content_type];
  const auto at = type.find("boundary=");
  if (at == std::string_view::npos) return {};
  // The boundary is taken as everything after "boundary=", so it must be the last parameter and
  // unquoted.
  const std::string delimiter = "\r\n--" + std::string(type.substr(at + 9));
  const std::string_view body = request.body();
  // Matches only when the blank line follows the name directly; a part with another header in
  // between yields an empty object.
  constexpr std::string_view head = "name=\"payload_json\"\r\n\r\n";
  const auto start = body.find(head);
  if (start == std::string_view::npos) return {};
  const auto end = body.find(delimiter, start);
  error_code ec;
  auto value = json::parse(body.substr(start + head.size(), end - start - head.size()), ec);
  if (ec || !value.is_object()) return {};
  return std::move(value.as_object());
}

std::pair<unsigned, unsigned> identify_shard(std::string_view text) {
  error_code ec;
  auto value = json::parse(text, ec);
  const json::object* payload = ec ? nullptr : value.if_object();
  const json::value* d = payload ? payload->if_contains("d") : nullptr;
  const json::value* shard = d && d->is_object() ? d->get_object().if_contains("shard") : nullptr;
  const json::array* pair = shard ? shard->if_array() : nullptr;
  // An identify without a usable [id, count] pair counts as shard 0 of 1.
  if (!pair || pair->size() != 2 || !pair->at(0).is_number() || !pair->at(1).is_number()) return {0, 1};
  return {pair->at(0).to_number<unsigned>(ec), pair->at(1).to_number<unsigned>(ec)};
}

std::optional<std::pair<std::string, long long>> resume_of(std::string_view text) {
  error_code ec;
  auto value = json::parse(text, ec);
  const json::object* payload = ec ? nullptr : value.if_object();
  const json::value* d = payload ? payload->if_contains("d") : nullptr;
  const json::object* resume = d ? d->if_object() : nullptr;
  const json::value* id = resume ? resume->if_contains("session_id") : nullptr;
  const json::value* seq = resume ? resume->if_contains("seq") : nullptr;
  // A null seq is refused too, so a result always carries both values.
  if (!id || !id->is_string() || !seq || !seq->is_int64()) return std::nullopt;
  return std::pair{std::string(id->get_string()), seq->get_int64()};
}

}  // namespace corvane::test::fake_discord_reading
