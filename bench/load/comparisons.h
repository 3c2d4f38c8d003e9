// Paired rounds that price one setting of the bot against its default, size by size.
#pragma once

#include "bot_round.h"

#include <string>
#include <vector>

namespace corvane::bench {

// Pairs of rounds, plain then with /metrics scraped: the bot's CPU per link of both.
void compare_monitored(Bench& bench, const std::vector<int>& sizes);
// A round of ".p" messages, then one of /pixiv commands with the same links.
void compare_commands(Bench& bench, const std::vector<int>& sizes);
// A round at one page a work, then one at every page (ten files a link), same links.
void compare_pages(Bench& bench, const std::vector<int>& sizes);

}  // namespace corvane::bench
