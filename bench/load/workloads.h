// What the fake artwork site serves in the load rounds: the pages, the JSON API's answers and the
// images, each after a fixed latency, and the records each artwork's posts must name.
#pragma once

#include "support/http_server.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace corvane::bench {

using namespace std::chrono_literals;

constexpr auto latency = 50ms;  // added to every page, API and image answer
constexpr std::size_t page_bytes = 108'000;
constexpr std::size_t image_bytes = 256 * 1024;
constexpr int links_per_message = 3;
constexpr int records_per_page = 2;
constexpr unsigned pages_per_work = 10;  // the multi-page workload's works

// One way the artwork site answers, and the keys of the records it gives for an artwork (the
// posts' file names without ".png").
struct Workload {
  std::string name;
  std::function<test::Reply(const test::RecordedRequest&)> site;
  std::function<std::vector<std::string>(long)> record_keys;
};

// Pages holding the preload element, two records each.
Workload preload_pages();
// Today's road: pages without the preload element, each artwork's record from the JSON API.
Workload api_records();
// Works of pages_per_work pages: one record a page, the page list from the JSON API.
Workload multi_page_works();

// A 200 response of `body` after the latency.
test::Reply full_response(const std::string& type, std::string body);

}  // namespace corvane::bench
