// Corvane: reposts the artwork behind pixiv links in Discord.
#include "main/bot.h"
#include "main/startup.h"

int main(int argc, char** argv) {
  // Before the runtime's worker threads exist: the shared TLS set-up may set environment variables.
  const auto body = corvane::make_bot_body();
  return corvane::startup::run(argc, argv, body);
}
