// What the fake Discord reads of the bot's requests and gateway frames: a frame's op, the
// channel a REST target names, a multipart body's payload, the shard of an identify and the
// session of a resume.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::test::fake_discord_reading {

std::string base64(std::string_view data);

// A gateway frame's "op"; -1 when it has none or is no JSON object.
long long op_of(std::string_view text);

// "/api/v8/channels/42/messages" or "/api/v10/channels/42/messages" -> "42"; "0" otherwise.
std::string channel_of(std::string_view target);

// The "payload_json" part of a multipart/form-data body, parsed; empty when there is none.
boost::json::object payload_of(const boost::beast::http::request<boost::beast::http::string_body>& request);

// The shard an identify ({"op":2,"d":{...,"shard":[s,n]}}) names: [0, 1] without one.
std::pair<unsigned, unsigned> identify_shard(std::string_view text);

// The session and sequence that a RESUME ({"op":6,"d":{"session_id":...,"seq":...}}) names.
std::optional<std::pair<std::string, long long>> resume_of(std::string_view text);

}  // namespace corvane::test::fake_discord_reading
