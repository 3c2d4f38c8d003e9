// Discord's REST wire formats, free of I/O: the texts the layer reports, message decoding, the
// create-message multipart body and its pieces.
#pragma once

#include "discord/api_version.h"
#include "discord/model.h"

#include <boost/json/fwd.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::discord {

inline constexpr std::string_view user_agent = "DiscordBot (https://github.com/corvane/corvane, 0.1)";
inline constexpr std::string_view client_name = "corvane";

inline constexpr std::size_t max_content_chars = 2000;

// Error texts handed to callers as `Error::description`.
inline constexpr std::string_view message_too_large = "Message too large.";
inline constexpr std::string_view request_failed = "Error while sending HTTP request.";
inline constexpr std::string_view undecodable_error =
    "Failed to decode the error response from Discord as JSON.";
inline constexpr std::string_view invalid_header_value = "Provided value is an invalid header value.";
inline constexpr std::string_view invalid_token = "The interaction token holds characters no token has.";

// False when `value` holds a control character other than tab, which no header value may hold.
bool valid_header_value(std::string_view value);

// A snowflake as Discord writes it (a decimal string), or as a JSON number; empty otherwise.
std::optional<Snowflake> decode_snowflake(const boost::json::value* value);

// A Discord message object: "id" and "channel_id" are snowflakes (decimal strings).
std::optional<Message> decode_message(const boost::json::value& value);
std::optional<Message> decode_message(std::string_view json);

// The answer to GET /gateway/bot; an error names the member that is missing or unusable.
boost::system::result<GatewayBot, std::string> decode_gateway_bot(std::string_view json);

// The description of a refused request: the "message" of Discord's JSON error object
// ({"code": integer, "message": text}), or the fixed fallback sentence. The body of a 429
// (`rate_limited`) needs no "code".
std::string describe_refusal(std::string_view body, bool rate_limited = false);

// {"allowed_mentions":{"parse":[]},"content":"...","tts":false}: compact; with a nonce,
// "nonce":"...","enforce_nonce":true follow "allowed_mentions". A reply adds "replied_user":false
// to "allowed_mentions", then "message_reference":{"message_id":"M","fail_if_not_exists":false}
// (a request message deleted meanwhile leaves the reply a message of its own).
std::string payload_json(const CreateMessage& payload);

// A filename for a Content-Disposition parameter: backslash before '"', '\\', CR and LF.
std::string escape_filename(std::string_view name);

// 32 random hexadecimal digits.
std::string random_boundary();

// The multipart/form-data body of a create-message request with one file (part `file_part`:
// "0" on API version 8, "files[0]" on 10) and the payload ("payload_json").
std::string multipart_body(std::string_view boundary, const AttachmentFile& file,
                           const CreateMessage& payload, std::string_view file_part = "0");

// That body without the file's bytes: what goes before them and what after. The request writes
// head, file and tail as one buffer sequence, so the image is never copied into a body.
struct MultipartFrame {
  std::string head;
  std::string tail;
};
MultipartFrame multipart_frame(std::string_view boundary, std::string_view filename,
                               const CreateMessage& payload, std::string_view file_part = "0");

// The same for any number of files (none: the payload alone): heads[i] goes before file i's bytes,
// the tail after the last.
struct MultipartFrames {
  std::vector<std::string> heads;
  std::string tail;
};
MultipartFrames multipart_frames(std::string_view boundary, const std::vector<AttachmentFile>& files,
                                 const CreateMessage& payload, ApiVersion version);

}  // namespace corvane::discord
