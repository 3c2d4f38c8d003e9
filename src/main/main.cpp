// Corvane: reposts the artwork behind pixiv links in Discord.
#include "main/bot.h"
#include "main/startup.h"

int main(int argc, char** argv) { return corvane::startup::run(argc, argv, corvane::run_bot); }
