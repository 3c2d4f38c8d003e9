/*
 * Turns a page-list answer into image addresses, or into a short text saying why it cannot be
 * used. The checks run from the outside in (status, JSON, error flag, list length, then each
 * wanted page), and the first that fails ends the reading. No state is kept between calls, and the
 * digit check on ids stands apart from the reading.
 */
#include "page/page_list.h"

#include "record/json.h"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::page {
namespace {

// Null stands for each kind of miss: no object, no such member, or a value that is not a string. A
// failed find can therefore be passed straight in.
const std::string* text_at(const record::Value* object, std::string_view name) {
  const record::Object* members = object ? object->as_object() : nullptr;
  const record::Value* value = members ? members->find(name) : nullptr;
  return value ? value->as_string() : nullptr;
}

}  // namespace

boost::system::result<std::vector<PageImages>, std::string> read_page_list(unsigned status, std::string_view body,
                                                                           std::uint64_t page_count,
                                                                           std::size_t wanted) {
  if (status != 200) return fmt::format("status {}", status);
  auto parsed = record::parse(body);
  if (!parsed) return "not JSON: " + parsed.error().to_string();
  const record::Object* top = parsed->as_object();
  if (top == nullptr) return std::string("not a JSON object");
  const record::Value* error = top->find("error");
  // as_bool gives a pointer, so null means the member is not a boolean; the flag itself is the
  // value behind it.
  if (error == nullptr || error->as_bool() == nullptr) return std::string("no \"error\" member");
  if (*error->as_bool()) {
    const std::string* message = text_at(&*parsed, "message");
    return message && !message->empty() ? "pixiv's error: " + *message : std::string("pixiv's error");
  }
  const record::Value* list = top->find("body");
  const record::Array* pages = list ? list->as_array() : nullptr;
  if (pages == nullptr) return std::string("no list of pages");
  // The whole list must be there even when fewer pages are wanted: 3 entries for a work of 5 fail
  // with `wanted` 2. Extra entries are accepted.
  if (pages->size() < page_count) return fmt::format("{} pages listed of {}", pages->size(), page_count);

  std::vector<PageImages> images;
  const std::size_t taken = std::min(wanted, pages->size());
  images.reserve(taken);
  for (std::size_t i = 0; i < taken; ++i) {
    const record::Object* page = (*pages)[i].as_object();
    const record::Value* urls = page ? page->find("urls") : nullptr;
    const std::string* regular = text_at(urls, "regular");
    // One bad page among those taken discards the whole result; later pages are not looked at. The
    // number in the text counts from 0.
    if (regular == nullptr || regular->empty()) return fmt::format("page {} has no regular image", i);
    const std::string* original = text_at(urls, "original");
    // A missing original address is no failure: it becomes an empty string.
    images.push_back({*regular, original ? *original : std::string()});
  }
  return images;
}

bool artwork_number(std::string_view id) {
  return !id.empty() && id.size() <= 20 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace corvane::page
