// Corvane: reposts the artwork behind pixiv links in Discord.
#include "main/bot.h"
#include "main/startup.h"

#include <malloc.h>

int main(int argc, char** argv) {
  // Bodies of images and pages are large and short-lived. A fixed threshold keeps each of them in
  // its own mapping, given back whole when the handling ends; the allocator's sliding threshold
  // would move them into the heap after the first one, where they fragment it and stay resident.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Before the runtime's worker threads exist: the shared TLS set-up may set environment variables.
  const auto body = corvane::make_bot_body();
  return corvane::startup::run(argc, argv, body);
}
