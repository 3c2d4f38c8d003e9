// Corvane: reposts the artwork behind pixiv links in Discord.
#include "main/bot.h"
#include "main/startup.h"

#include <malloc.h>

int main(int argc, char** argv) {
  // Bodies of images and pages are large and short-lived, one or more per request. Each in a
  // mapping of its own cost a map, a page fault per 4 KiB touched and an unmap per body: about a
  // fifth of the bot's CPU under load. Below 1 MiB they come from the heap instead, and the
  // heap keeps up to 8 MiB free at its top for the next bodies rather than giving it back to
  // the kernel after each one. Fixed values: the allocator's sliding threshold would follow the
  // largest body seen. Peak memory under load stays as it was with a mapping per body.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
  // Before the runtime's worker threads exist: the shared TLS set-up may set environment variables.
  const auto body = corvane::make_bot_body();
  return corvane::startup::run(argc, argv, body);
}
