#include "page/api_record.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace corvane::page {
namespace {

bool says_unknown_error(const record::Value* message) {
  const std::string* text = message != nullptr ? message->as_string() : nullptr;
  if (text == nullptr) return false;
  std::string lower(*text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("unknown error") != std::string::npos;
}

}  // namespace

ApiAnswer read_api_answer(unsigned status, std::string_view body, std::string_view number) {
  auto parsed = record::parse(body);
  if (!parsed) return NoApiRecord{};
  const record::Object* top = parsed->as_object();
  if (top == nullptr) return NoApiRecord{};
  const record::Value* error = top->find("error");
  if (error == nullptr || error->as_bool() == nullptr) return NoApiRecord{};
  if (*error->as_bool()) return says_unknown_error(top->find("message")) ? ApiAnswer{UnknownError{}} : NoApiRecord{};
  if (status != 200) return NoApiRecord{};
  const record::Value* work = top->find("body");
  if (work == nullptr || !work->is_object()) return NoApiRecord{};

  const record::Value* urls = work->as_object()->find("urls");
  const record::Value* regular =
      urls != nullptr && urls->is_object() ? urls->as_object()->find("regular") : nullptr;
  if (regular == nullptr) return NoApiRecord{};
  if (regular->is_null()) return ShownOnlyLoggedIn{};
  if (!regular->is_string()) return NoApiRecord{};

  std::vector<record::Object::Member> entry;
  entry.emplace_back(std::string(number), *work);
  std::vector<record::Object::Member> illust;
  illust.emplace_back("illust", record::Value(record::Object(std::move(entry))));
  return ApiRecord{std::make_unique<const record::Value>(record::Object(std::move(illust)))};
}

}  // namespace corvane::page
