// Reading a work's page list, free of I/O: the answer of GET ORIGIN/ajax/illust/NUMBER/pages.
#pragma once

#include "record/illust.h"

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::page {

using record::PageImages;

// The first `wanted` pages of a work of `page_count` pages, in pixiv's order, from the answer
// (`status`, `body` text): {"error":false,"body":[{"urls":{"regular":…,"original":…}}, …]}. Why
// not, as a short text: another status, no JSON, "error" true (with its "message"), fewer
// entries than `page_count`, or a page without a regular URL. CPU-bound on large bodies.
boost::system::result<std::vector<PageImages>, std::string> read_page_list(unsigned status, std::string_view body,
                                                                           std::uint64_t page_count,
                                                                           std::size_t wanted);

// Whether `id` may name a work in a request path: 1 to 20 ASCII digits.
bool artwork_number(std::string_view id);

}  // namespace corvane::page
