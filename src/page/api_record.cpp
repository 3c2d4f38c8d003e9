/*
 * Checks an API answer from the outside in, where the first check that fails decides the result,
 * and wraps an accepted body in a new document.
 */
#include "page/api_record.h"

#include <string>
#include <utility>
#include <vector>

namespace corvane::page {

ApiAnswer read_api_answer(unsigned status, std::string_view body, std::string_view number) {
  if (status != 200) return NoApiRecord{};
  auto parsed = record::parse(body);
  if (!parsed) return NoApiRecord{};
  const record::Object* top = parsed->as_object();
  if (top == nullptr) return NoApiRecord{};
  const record::Value* error = top->find("error");
  // "error" must be present and a boolean: a missing one, or a 0, is refused just as true is.
  if (error == nullptr || error->as_bool() == nullptr || *error->as_bool()) return NoApiRecord{};
  const record::Value* work = top->find("body");
  if (work == nullptr || !work->is_object()) return NoApiRecord{};

  const record::Value* urls = work->as_object()->find("urls");
  const record::Value* regular =
      urls != nullptr && urls->is_object() ? urls->as_object()->find("regular") : nullptr;
  if (regular == nullptr) return NoApiRecord{};
  // A null address and a missing one differ: only the null says that the work exists.
  if (regular->is_null()) return ShownOnlyLoggedIn{};
  if (!regular->is_string()) return NoApiRecord{};

  std::vector<record::Object::Member> entry;
  // Built from the inside out: number 42 gives {"illust": {"42": body}}. The parsed answer ends
  // with this call, so the result owns its document.
  entry.emplace_back(std::string(number), *work);
  std::vector<record::Object::Member> illust;
  illust.emplace_back("illust", record::Value(record::Object(std::move(entry))));
  return ApiRecord{std::make_unique<const record::Value>(record::Object(std::move(illust)))};
}

}  // namespace corvane::page
