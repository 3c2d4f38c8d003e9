// Corvane: reposts the artwork behind pixiv links in Discord.
#include "main/startup.h"

int main(int argc, char** argv) {
  // The Discord client is not wired in yet: the body takes the token and stops cleanly.
  return corvane::startup::run(
      argc, argv, [](std::string) -> boost::asio::awaitable<corvane::startup::BodyOutcome> {
        co_return corvane::startup::Stopped{};
      });
}
