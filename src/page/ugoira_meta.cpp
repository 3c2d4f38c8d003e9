/*
 * Builds the address of an animation's metadata and turns the answer to it into a filled
 * UgoiraMeta or a one-line reason. The checks go from the outside in: status, JSON syntax, the
 * "error" flag, the "body" object, then its members. The first check that fails returns at once,
 * so a caller never gets a half-filled result.
 */
#include "page/ugoira_meta.h"

#include "record/json.h"

#include <fmt/format.h>

#include <utility>

namespace corvane::page {
namespace {

using Read = media::MediaResult<UgoiraMeta>;

// Null both for an absent member and for one that is not a string, so callers report the two cases
// with the same message.
const std::string* string_member(const record::Object& object, std::string_view name) {
  const record::Value* value = object.find(name);
  return value == nullptr ? nullptr : value->as_string();
}

media::MediaError no_member(std::string_view what) { return media::media_error("the animation's metadata has no {}", what); }

}  // namespace

std::string ugoira_meta_address(std::string_view origin, std::string_view number) {
  return fmt::format("{}/ajax/illust/{}/ugoira_meta", origin, number);
}

Read read_ugoira_meta(unsigned status, std::string_view body) {
  if (status != 200) return media::media_error("pixiv answered the animation's metadata with status {}", status);
  auto parsed = record::parse(body);
  if (!parsed) return media::media_error("the animation's metadata is not JSON: {}", parsed.error().to_string());
  const record::Object* top = parsed->as_object();
  if (top == nullptr) return media::MediaError("the animation's metadata is not an object");
  const record::Value* error = top->find("error");
  // Only an explicit false goes on: an absent "error", or one that is not a boolean, counts as a
  // refusal just as true does. The order of the tests keeps the last one from reading through
  // null.
  if (error == nullptr || error->as_bool() == nullptr || *error->as_bool()) {
    const std::string* message = string_member(*top, "message");
    return media::media_error("pixiv refused the animation's metadata: {}", message ? *message : "no message");
  }
  const record::Value* answer = top->find("body");
  const record::Object* meta = answer == nullptr ? nullptr : answer->as_object();
  if (meta == nullptr) return no_member("\"body\" object");

  UgoiraMeta read;
  const std::string* src = string_member(*meta, "src");
  if (src == nullptr) return no_member("\"src\" string");
  read.src = *src;
  const std::string* original = string_member(*meta, "originalSrc");
  if (original == nullptr) return no_member("\"originalSrc\" string");
  read.original_src = *original;
  const std::string* mime = string_member(*meta, "mime_type");
  if (mime == nullptr) return no_member("\"mime_type\" string");
  // The match is exact, so "IMAGE/PNG" or a type with parameters is refused.
  if (*mime == "image/jpeg")
    read.frame_type = media::FrameType::jpeg;
  else if (*mime == "image/png")
    read.frame_type = media::FrameType::png;
  else
    return media::media_error("the animation's frames are of type {}, neither image/jpeg nor image/png", *mime);

  const record::Value* frames = meta->find("frames");
  // An empty array passes and gives no frames.
  if (frames == nullptr || !frames->is_array()) return no_member("\"frames\" array");
  read.frames.reserve(frames->as_array()->size());
  for (const record::Value& frame : *frames->as_array()) {
    const record::Object* fields = frame.as_object();
    // An entry that is not an object leaves both pointers null, so the one test below covers it
    // too.
    const std::string* file = fields == nullptr ? nullptr : string_member(*fields, "file");
    const record::Value* delay = fields == nullptr ? nullptr : fields->find("delay");
    // One bad entry fails the whole answer. The number in the message is the count of frames
    // already read, so it counts from zero: a bad third entry is called frame 2.
    if (file == nullptr || delay == nullptr || delay->as_uint64() == nullptr)
      return media::media_error("frame {} of the animation's metadata is not a file with a delay in whole milliseconds",
                         read.frames.size());
    read.frames.push_back({*file, *delay->as_uint64()});
  }
  return read;
}

}  // namespace corvane::page
