/*
 * Splits the recorded POST bodies back into form parts and a JSON payload, then tallies in a
 * RoundResult how they compare with what the message called for. A body passes through form_parts
 * and then read_post, which yields nothing unless the whole form holds together, so both checks
 * count a malformed post as wrong and go on to the next. They add to the counts they are given and
 * never reset them, so one result can gather many messages. A missing post has no count of its
 * own: it shows as posts falling short of expected.
 */
#include "post_checks.h"

#include <boost/json.hpp>

#include <optional>
#include <set>
#include <string_view>

namespace corvane::bench {
namespace {

namespace json = boost::json;

// The content is a view into the request's body, so a Part, and a ReadPost holding copies of it,
// must not outlive the request it was read from.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string_view content;
};

// The value of `key="..."` in a Content-Disposition line; nullopt when absent.
std::optional<std::string> disposition_value(std::string_view head, std::string_view key) {
  // The leading "; " keeps a search for name from matching the end of filename: the text ;
  // filename="a.png" does not contain ; name=".
  const std::string marker = "; " + std::string(key) + "=\"";
  const auto at = head.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + marker.size();
  const auto end = head.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(head.substr(start, end - start));
}

// The parts of a multipart/form-data body, or nullopt when it is not one whole such body.
std::optional<std::vector<Part>> form_parts(const test::DiscordRequest& post) {
  const std::string type = post.header("content-type");
  const auto at = type.find("boundary=");
  if (!type.starts_with("multipart/form-data") || at == std::string::npos) return std::nullopt;
  std::string boundary = type.substr(at + 9);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  const std::string_view body = post.body;
  if (!body.starts_with(delimiter)) return std::nullopt;
  std::vector<Part> parts;
  // At the top of each pass the cursor stands just past a delimiter, where the next two bytes tell
  // the closing "--" from the line break that opens another part.
  std::size_t cursor = delimiter.size();
  while (true) {
    if (body.substr(cursor, 2) == "--") return parts;  // the closing delimiter
    if (body.substr(cursor, 2) != "\r\n") return std::nullopt;
    const auto head_end = body.find("\r\n\r\n", cursor + 2);
    if (head_end == std::string_view::npos) return std::nullopt;
    const std::string_view head = body.substr(cursor + 2, head_end - cursor - 2);
    // The line break before a delimiter belongs to the delimiter, so it is searched for together
    // with it and stays out of the part's content.
    const auto next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string_view::npos) return std::nullopt;
    auto name = disposition_value(head, "name");
    if (!name) return std::nullopt;
    parts.push_back({std::move(*name), disposition_value(head, "filename"),
                     body.substr(head_end + 4, next - head_end - 4)});
    cursor = next + 2 + delimiter.size();
  }
}

// The index in a file part's name: "3" or "files[3]" (or only the latter).
std::optional<std::size_t> file_index(const std::string& name, bool v10_only) {
  // For "files[3]", 8 characters long, the cut is substr(6, 1), which leaves "3"; "files[]" leaves
  // nothing and is refused below.
  std::string_view digits = name;
  if (digits.starts_with("files[") && digits.ends_with("]"))
    digits = digits.substr(6, digits.size() - 7);
  else if (v10_only)
    return std::nullopt;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::stoul(std::string(digits));
}

// A post as the checks read it: its files and its parsed payload.
struct ReadPost {
  std::vector<Part> files;  // in the order of their indices, 0 up
  json::object payload;
};

// Accepts a form with exactly one payload_json part, wherever it stands, holding a JSON object;
// the other parts must all be files with a filename, which check_posts relies on when it
// dereferences one.
std::optional<ReadPost> read_post(const test::DiscordRequest& post, PostForm form) {
  const auto parts = form_parts(post);
  if (!parts) return std::nullopt;
  ReadPost read;
  std::optional<std::string_view> payload;
  for (const Part& part : *parts) {
    if (part.name == "payload_json" && !part.filename) {
      if (payload) return std::nullopt;
      payload = part.content;
      continue;
    }
    const auto index = file_index(part.name, form == PostForm::v10_attachments);
    // Indices must follow the order of the body: with two files already read only index 2 passes,
    // so a gap, a repeat or a swap rejects the whole post.
    if (!part.filename || !index || *index != read.files.size()) return std::nullopt;
    read.files.push_back(part);
  }
  if (!payload) return std::nullopt;
  boost::system::error_code ec;
  json::value value = json::parse(*payload, ec);
  if (ec || !value.is_object()) return std::nullopt;
  read.payload = std::move(value.as_object());
  if (form == PostForm::v10_attachments) {
    const json::value* attachments = read.payload.if_contains("attachments");
    if (!attachments || !attachments->is_array() || attachments->as_array().size() != read.files.size())
      return std::nullopt;
    for (std::size_t i = 0; i < read.files.size(); ++i) {
      const json::value& entry = attachments->as_array()[i];
      const json::value* id = entry.is_object() ? entry.as_object().if_contains("id") : nullptr;
      // The id may be a JSON string or a number, so the entry for the second file matches with "1"
      // or 1.
      const bool names_it = id && ((id->is_string() && id->as_string() == std::to_string(i)) ||
                                   (id->is_int64() && id->as_int64() == static_cast<long long>(i)));
      if (!names_it) return std::nullopt;
    }
  }
  return read;
}

bool is_image(const Part& file) {
  // The size is compared first, so empty content is refused before front and back would read it.
  return file.content.size() == image_bytes && file.content.front() == '\x89' && file.content.back() == '\x89';
}

std::string string_member(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

}  // namespace

void check_posts(const test::FakeDiscord& discord, const std::string& posts_target, const Message& m,
                 const std::function<std::vector<std::string>(long)>& record_keys, PostForm form,
                 RoundResult& result) {
  std::multiset<std::string> expected;
  for (long a : m.artworks)
    for (const auto& key : record_keys(a))
      expected.insert("<https://www.pixiv.net/artworks/" + std::to_string(a) + "> " + key + ".png");
  result.expected += expected.size();
  std::set<std::string> seen;
  for (const auto& post : discord.requests("POST", posts_target)) {
    ++result.posts;
    const auto read = read_post(post, form);
    if (!read || read->files.size() != 1 || !is_image(read->files.front())) {
      ++result.wrong;
      continue;
    }
    // Link and filename are compared as one key, so an image posted under another artwork's link
    // is wrong even if both are expected separately.
    const std::string seen_as = string_member(read->payload, "content") + " " + *read->files.front().filename;
    if (!expected.count(seen_as))
      ++result.wrong;
    else if (!seen.insert(seen_as).second)
      ++result.duplicates;
  }
}

void check_album_posts(const test::FakeDiscord& discord, const std::string& posts_target, const Message& m,
                       unsigned pages, RoundResult& result) {
  // Files are counted here, not messages: 3 links at 10 pages expect 30, and one readable message
  // of 10 files adds 10 to posts.
  result.expected += m.artworks.size() * pages;
  std::set<std::string> nonces;
  for (const auto& post : discord.requests("POST", posts_target)) {
    const auto read = read_post(post, PostForm::either_version);
    // An unreadable post gets the empty nonce and counts as wrong; a second one also counts as a
    // duplicate, so the two counts can overlap.
    const std::string nonce = read ? string_member(read->payload, "nonce") : "";
    bool images = read && read->files.size() == pages;
    for (std::size_t i = 0; images && i < read->files.size(); ++i) images = is_image(read->files[i]);
    if (!images || nonce.empty()) ++result.wrong;
    if (!nonces.insert(nonce).second) ++result.duplicates;
    result.posts += read ? read->files.size() : 0;
  }
}

}  // namespace corvane::bench
