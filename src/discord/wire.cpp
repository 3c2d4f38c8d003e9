/*
 * Turns Discord's JSON into the program's types, and a message to be sent into JSON or
 * multipart/form-data bytes. The decoders report malformed input through their results, and a
 * value comes back only once the members it needs have passed their checks. On the way out,
 * payload_json writes the message object, and payload_tail wraps that same object as the last part
 * of a multipart body, behind any files. The functions share no state: a caller picks one boundary
 * and passes it in, and that boundary must be used for the whole body.
 */
#include "discord/wire.h"

#include <boost/json.hpp>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <random>
#include <tuple>

namespace corvane::discord {
// Takes an ID as a string of digits or as a JSON integer. The string must be digits to its end:
// "123" gives 123, while "12a" stops the parse at the "a" and gives nothing.
std::optional<Snowflake> decode_snowflake(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* s = v->if_string()) {
    Snowflake id = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), id);
    if (ec != std::errc{} || end != s->data() + s->size() || s->empty()) return std::nullopt;
    return id;
  }
  if (const auto* u = v->if_uint64()) return *u;
  // Boost.JSON stores a parsed integer as int64 when it fits and as uint64 only above that, so
  // ordinary IDs sent as numbers arrive here.
  if (const auto* i = v->if_int64(); i && *i >= 0) return static_cast<Snowflake>(*i);
  return std::nullopt;
}

namespace {

// A whole number from `least` up that fits an unsigned.
std::optional<unsigned> count(const boost::json::value* v, std::uint64_t least) {
  std::uint64_t n = 0;
  if (v == nullptr) return std::nullopt;
  if (const auto* u = v->if_uint64())
    n = *u;
  else if (const auto* i = v->if_int64(); i && *i >= 0)
    n = static_cast<std::uint64_t>(*i);
  else
    return std::nullopt;
  // The range is checked before the cast, which would otherwise wrap: 4294967296 would turn into
  // 0.
  if (n < least || n > UINT32_MAX) return std::nullopt;
  return static_cast<unsigned>(n);
}

}  // namespace

// Stops at the first member that fails. The error is a phrase starting with "without", meant to
// follow the caller's own subject.
boost::system::result<GatewayBot, std::string> decode_gateway_bot(std::string_view json) {
  using Failure = boost::system::result<GatewayBot, std::string>;
  auto fail = [](std::string why) { return Failure(boost::system::in_place_error, std::move(why)); };
  boost::system::error_code ec;
  auto value = boost::json::parse(json, ec);
  // Text that doesn't parse and JSON that isn't an object both become a null pointer here, so they
  // end in the same error as a missing "url".
  const auto* object = ec ? nullptr : value.if_object();
  const auto* url = object ? object->if_contains("url") : nullptr;
  if (url == nullptr || !url->is_string()) return fail("without a \"url\" member");
  GatewayBot bot;
  bot.url = std::string(url->get_string());
  auto shards = count(object->if_contains("shards"), 1);
  if (!shards) return fail("without a usable \"shards\" member");
  bot.shards = *shards;
  const auto* limit_value = object->if_contains("session_start_limit");
  const auto* limit = limit_value ? limit_value->if_object() : nullptr;
  if (limit == nullptr) return fail("without a \"session_start_limit\" object");
  SessionStartLimit& starts = bot.session_start_limit;
  // Each row is a member's name, its least value and where it is stored. Zero starts remaining is
  // a valid answer, but max_concurrency must be at least 1 because shard numbers are taken modulo
  // it.
  for (auto [name, least, field] : {std::tuple{"total", 0u, &starts.total}, std::tuple{"remaining", 0u, &starts.remaining},
                                    std::tuple{"max_concurrency", 1u, &starts.max_concurrency}}) {
    auto n = count(limit->if_contains(name), least);
    if (!n) return fail(std::string("without a usable \"session_start_limit\".\"") + name + "\" member");
    *field = *n;
  }
  // Read apart from the loop because its field is a duration, not an unsigned. As a count of
  // milliseconds it can reach 4294967295, about 49.7 days.
  auto reset_after = count(limit->if_contains("reset_after"), 0);
  if (!reset_after) return fail("without a usable \"session_start_limit\".\"reset_after\" member");
  starts.reset_after = std::chrono::milliseconds(*reset_after);
  return bot;
}

std::optional<Message> decode_message(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  auto id = decode_snowflake(object->if_contains("id"));
  auto channel = decode_snowflake(object->if_contains("channel_id"));
  if (!id || !channel) return std::nullopt;
  Message message{*id, *channel, {}};
  // A message without "content" decodes with empty text, but a "content" that is not a string,
  // null included, rejects the whole message.
  if (const auto* content = object->if_contains("content")) {
    const auto* text = content->if_string();
    if (text == nullptr) return std::nullopt;
    message.content.assign(text->data(), text->size());
  }
  return message;
}

std::optional<Message> decode_message(std::string_view json) {
  boost::system::error_code ec;
  auto value = boost::json::parse(json, ec);
  if (ec) return std::nullopt;
  return decode_message(value);
}

// Gives Discord's own "message" text when the body has the shape of an API error, and
// undecodable_error for anything else. With rate_limited false, {"message":"x"} is not enough: an
// integer "code" must stand beside it.
std::string describe_refusal(std::string_view body, bool rate_limited) {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (!ec) {
    if (const auto* object = value.if_object()) {
      const auto* code = object->if_contains("code");
      const auto* message = object->if_contains("message");
      // Discord's 429 body often comes without "code"; its "message" is the error all the same.
      const bool coded = code && (code->is_int64() || code->is_uint64());
      if ((coded || rate_limited) && message && message->is_string())
        return std::string(message->get_string());
    }
  }
  return std::string(undecodable_error);
}

// Builds the object by hand. Each optional piece brings its own trailing comma, which is valid
// because "content" always follows, and the "tts" piece closes the object.
std::string payload_json(const CreateMessage& payload) {
  // No mention in the content may notify anyone: a link is a whole word, line breaks and all.
  std::string out = payload.reply_to ? "{\"allowed_mentions\":{\"parse\":[],\"replied_user\":false},"
                                     : "{\"allowed_mentions\":{\"parse\":[]},";
  if (payload.reply_to) {
    out += "\"message_reference\":{\"message_id\":\"";
    out += std::to_string(*payload.reply_to);
    out += "\",\"fail_if_not_exists\":false},";
  }
  if (!payload.nonce.empty()) {
    out += "\"nonce\":";
    // serialize adds the quotes and escapes the text, so a quote or line break in it can't end the
    // JSON string early. The content below relies on the same.
    out += boost::json::serialize(boost::json::string_view(payload.nonce));
    out += ",\"enforce_nonce\":true,";
  }
  out += "\"content\":";
  out += boost::json::serialize(boost::json::string_view(payload.content));
  out += payload.tts ? ",\"tts\":true}" : ",\"tts\":false}";
  return out;
}

std::string escape_filename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // A bare quote would end the quoted filename early, and a backslash has to be doubled to stand
    // for itself: a"b\c becomes a\"b\\c.
    if (c == '"' || c == '\\' || c == '\r' || c == '\n') out += '\\';
    out += c;
  }
  return out;
}

// Sixteen random bytes become 32 hex digits, high half first, so 0xa7 gives "a7". The multipart
// functions don't search the file data for the boundary, so they depend on this randomness to keep
// the two apart. std::random_device steps in when OpenSSL can't supply bytes.
std::string random_boundary() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

namespace {

// The head of one file part; every part after the first also ends the bytes before it.
void append_file_head(std::string& out, std::string_view boundary, std::string_view part,
                      std::string_view filename, bool first) {
  if (!first) out.append("\r\n");
  out.append("--").append(boundary).append("\r\n");
  // The empty line closes the part's headers, so the file's bytes must follow directly.
  out.append("Content-Disposition: form-data; name=\"")
      .append(part)
      .append("\"; filename=\"")
      .append(escape_filename(filename))
      .append("\"\r\n\r\n");
}

std::string payload_tail(std::string_view boundary, const CreateMessage& payload, bool after_file) {
  std::string tail;
  // The line break before a boundary belongs to the boundary, not to the file. Without a file the
  // body starts at the boundary itself.
  if (after_file) tail.append("\r\n");
  tail.append("--").append(boundary).append("\r\n");
  tail.append("Content-Disposition: form-data; name=\"payload_json\"\r\n\r\n");
  tail.append(payload_json(payload)).append("\r\n");
  tail.append("--").append(boundary).append("--\r\n");
  return tail;
}

}  // namespace

MultipartFrame multipart_frame(std::string_view boundary, std::string_view filename,
                               const CreateMessage& payload, std::string_view file_part) {
  MultipartFrame frame;
  append_file_head(frame.head, boundary, file_part, filename, true);
  frame.tail = payload_tail(boundary, payload, true);
  return frame;
}

// The body is heads[0], the first file's data, heads[1], the second file's data and so on, then
// the tail. The data isn't copied into the frames, so the caller must send it in between, in the
// order of `files`. With no files the tail alone is a complete body.
MultipartFrames multipart_frames(std::string_view boundary, const std::vector<AttachmentFile>& files,
                                 const CreateMessage& payload, ApiVersion version) {
  MultipartFrames frames;
  frames.heads.resize(files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    append_file_head(frames.heads[i], boundary, file_part_name(version, i), files[i].filename, i == 0);
  frames.tail = payload_tail(boundary, payload, !files.empty());
  return frames;
}

std::string multipart_body(std::string_view boundary, const AttachmentFile& file,
                           const CreateMessage& payload, std::string_view file_part) {
  const MultipartFrame frame = multipart_frame(boundary, file.filename, payload, file_part);
  std::string body;
  // Reserving the exact total keeps a large file from being copied again as the string grows.
  body.reserve(frame.head.size() + file.data.size() + frame.tail.size());
  body.append(frame.head).append(file.data).append(frame.tail);
  return body;
}

}  // namespace corvane::discord
