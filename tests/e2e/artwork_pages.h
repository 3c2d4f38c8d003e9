// Texts the whole-binary tests serve and send: artwork pages with a preload element, records,
// and gateway messages.
#pragma once

#include "e2e/private_network.h"
#include "support/fake_discord.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace corvane::test {

// Enters the private network once, before the first test. Where that cannot be done (not root, no
// unshare), `problem` says why, and each test skips with it.
class PrivateNetwork : public ::testing::Environment {
 public:
  explicit PrivateNetwork(std::vector<std::pair<std::string, std::string>> hosts) : hosts_(std::move(hosts)) {}
  void SetUp() override { problem = enter_private_network(hosts_); }

  inline static std::string problem;

 private:
  std::vector<std::pair<std::string, std::string>> hosts_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A page fixture of tests/data/pages.
inline std::string fixture(const std::string& name) {
  return read_file(std::string(CORVANE_TEST_DATA_DIR) + "/pages/" + name);
}

// A page whose preload element holds `preload_json` (apostrophes escaped for the attribute).
inline std::string page_with(const std::string& preload_json) {
  std::string escaped;
  for (char c : preload_json) escaped += c == '\'' ? std::string("&#39;") : std::string(1, c);
  return "<!DOCTYPE html><html><head><meta name=\"preload-data\" id=\"meta-preload-data\" content='" +
         escaped + "'></head><body></body></html>";
}

inline std::string record_json(const std::string& id, const std::string& regular) {
  return R"({"id":")" + id + R"(","title":"t","urls":{"mini":"m","thumb":"t","small":"s","regular":")" +
         regular + R"(","original":"o"}})";
}

// A record of a work of `pages` pages, with both image addresses of its first page.
inline std::string work_json(const std::string& id, unsigned pages, const std::string& regular,
                             const std::string& original) {
  return R"({"id":")" + id + R"(","title":"t","pageCount":)" + std::to_string(pages) +
         R"(,"urls":{"mini":"m","thumb":"t","small":"s","regular":")" + regular + R"(","original":")" + original +
         R"("}})";
}

// The answer of /ajax/illust/ID/pages: for each page, its images at `regular(N)` and `original(N)`.
template <class Regular, class Original>
std::string page_list_json(unsigned pages, Regular regular, Original original) {
  std::string list;
  for (unsigned n = 0; n < pages; ++n)
    list += (n > 0 ? "," : "") + std::string(R"({"urls":{"thumb_mini":"tm","small":"s","regular":")") + regular(n) +
            R"(","original":")" + original(n) + R"("},"width":1,"height":1})";
  return R"({"error":false,"message":"","body":[)" + list + "]}";
}

// A MESSAGE_CREATE payload; `content` is quoted as a JSON string.
inline std::string message_json(const std::string& id, const std::string& channel, const std::string& content) {
  std::string quoted;
  for (char c : content) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return R"({"id":")" + id + R"(","channel_id":")" + channel + R"(","content":")" + quoted +
         R"(","author":{"id":"5","username":"u"}})";
}

// The nonce in a create-message request's payload; empty when it has none.
inline std::string nonce_of(const DiscordRequest& post) {
  constexpr std::string_view mark = R"("nonce":")";
  const auto at = post.body.find(mark);
  if (at == std::string::npos) return {};
  const auto start = at + mark.size();
  return post.body.substr(start, post.body.find('"', start) - start);
}

// Waits until the bot has sent its identify to `discord`; false after `bound`.
inline bool identified(const FakeDiscord& discord, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  return discord.wait_until([&] {
    for (const auto& frame : discord.received())
      if (frame.op() == 2) return true;
    return false;
  }, bound);
}

// A test CA and a server certificate for the service hosts' names.
inline TestPki service_hosts_pki() {
  return make_test_pki({"discord.com", "gateway.discord.gg", "www.pixiv.net", "img.example.net"}, {});
}

// A fake Discord on `address`:443 that speaks TLS as discord.com and gateway.discord.gg, with the
// certificate of `pki`.
inline std::unique_ptr<FakeDiscord> fake_discord_on_real_hosts(const std::string& address, const TestPki& pki) {
  return std::make_unique<FakeDiscord>(on_discords_hosts(address, pki.cert_file, pki.key_file));
}

}  // namespace corvane::test
