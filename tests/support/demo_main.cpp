// corvane_demo CORVANE: runs the real bot once, without a Discord token, and shows what a user
// would see. Inside a private network namespace (root only) a fake Discord and a fake artwork
// site built from the page fixtures answer on the real host names; the demo sends the bot one
// ".p" message with two links, then prints the bot's log and, in plain words, every request
// Discord received from it. Exit status: 0 when both images were posted, 77 when no private
// network namespace can be made here, 1 otherwise.
#include "e2e/private_network.h"
#include "support/child_process.h"
#include "support/fake_discord.h"
#include "support/http_server.h"
#include "support/test_pki.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

// Used both in the event sent to the bot and in the request paths expected back, so the two sides
// stay in step.
constexpr const char* channel = "66";
constexpr const char* message_id = "78";
// The paths must match those in artwork_page, and the ids those awaited in the log.
const std::string request_text =
    ".p https://www.pixiv.net/artworks/102580488 https://www.pixiv.net/en/artworks/95396213";

// A file that cannot be opened yields an empty string, not an exception.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Serves one page for each of the two link forms, without and with the language prefix. The query
// string counts as part of the target, so only exact paths match.
Reply artwork_page(const RecordedRequest& request) {
  const std::string pages = std::string(CORVANE_TEST_DATA_DIR) + "/pages/";
  const std::vector<std::pair<std::string, std::string>> html = {{"content-type", "text/html; charset=UTF-8"}};
  if (request.target == "/artworks/102580488") return respond(200, read_file(pages + "small.html"), html);
  if (request.target == "/en/artworks/95396213") return respond(200, read_file(pages + "realistic.html"), html);
  return respond(404, "<html><body>Not found</body></html>", html);
}

// A JPEG-looking body whose size depends on the path, so that the posts differ.
Reply image(const RecordedRequest& request) {
  std::string body = "\xFF\xD8\xFF\xE0";
  // A target of 10 characters gives 40000 + 997 * 10 = 49970 bytes. Targets whose lengths are
  // equal modulo 31 get equal sizes.
  body.resize(40'000 + 997 * (request.target.size() % 31), '\x5A');
  return respond(200, std::move(body), {{"content-type", "image/jpeg"}});
}

std::string with_thousands(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left are a multiple of three: 49970 has three
    // left at index 2 and becomes "49,970". The test for i > 0 keeps 123 from becoming ",123".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// "file NAME (SIZE bytes), text "..."" for a create-message request with one attached file.
std::string describe_post(const DiscordRequest& request) {
  const std::string type = request.header("content-type");
  const auto at = type.find("boundary=");
  if (at == std::string::npos) return "a message without a file: " + request.body;
  // Takes everything after "boundary=" (9 characters), so the boundary must be unquoted and the
  // last parameter of the header. In the body each delimiter has two more dashes in front.
  const std::string delimiter = "--" + type.substr(at + 9);
  std::string file, text;
  std::size_t part = request.body.find(delimiter);
  while (part != std::string::npos) {
    // Skips the line break after the delimiter.
    const std::size_t head = part + delimiter.size() + 2;
    const std::size_t head_end = request.body.find("\r\n\r\n", head);
    // The closing delimiter has no header block after it, so the loop normally ends here.
    if (head_end == std::string::npos) break;
    const std::string_view headers(request.body.data() + head, head_end - head);
    const std::size_t next = request.body.find("\r\n" + delimiter, head_end);
    if (next == std::string::npos) break;
    // Starts after the blank line (4 bytes) and stops before the line break that belongs to the
    // next delimiter, so the size printed is exactly that of the file.
    const std::string_view content(request.body.data() + head_end + 4, next - head_end - 4);
    // The file part is tested first; 10 is the length of filename=" with its quote.
    if (const auto name = headers.find("filename=\""); name != std::string_view::npos) {
      const auto name_end = headers.find('"', name + 10);
      file = fmt::format("file \"{}\" ({} bytes)", headers.substr(name + 10, name_end - name - 10),
                         with_thousands(content.size()));
    } else if (headers.find("name=\"payload_json\"") != std::string_view::npos) {
      boost::system::error_code ec;
      // With an error code, malformed JSON leaves the text empty and the report goes on instead of
      // throwing.
      const auto json = boost::json::parse(content, ec);
      if (!ec && json.is_object() && json.as_object().contains("content") && json.at("content").is_string())
        text = fmt::format("text \"{}\"", std::string_view(json.at("content").as_string()));
    }
    // Steps over the line break so that part stands on the next delimiter, as it did at the start
    // of the loop.
    part = next + 2;
  }
  return fmt::format("posted a message: {}, {}", file.empty() ? "no file" : file, text.empty() ? "no text" : text);
}

// Compares whole request lines, so a typing request is not taken for a message although both are
// POSTs to the same channel. A request that matches nothing is shown as it came, so unexpected
// traffic stays visible.
std::string describe(const DiscordRequest& request) {
  const std::string what = request.method + " " + request.target;
  const std::string messages = fmt::format("/api/v8/channels/{}/messages", channel);
  if (what == "GET /api/v8/gateway" || what == "GET /api/v8/gateway/bot")
    return "asked where the gateway is (" + what + ")";
  if (what == fmt::format("POST /api/v8/channels/{}/typing", channel))
    return fmt::format("showed \"is typing...\" in channel {} ({})", channel, what);
  // Only the exact body {"flags":4} is explained; another edit gets a question mark next to its
  // raw body.
  if (what == fmt::format("PATCH {}/{}", messages, message_id))
    return fmt::format("edited the request message {} with {}: {} ({})", message_id, request.body,
                       request.body == R"({"flags":4})" ? "its link previews are hidden" : "?", what);
  if (what == "POST " + messages) return describe_post(request) + " (" + what + ")";
  return what + (request.body.empty() ? "" : " " + request.body);
}

int run(const std::string& corvane) {
  // Comes before any server or the bot is made, so that all of them start inside the private
  // network. An empty result means success.
  if (const auto problem = enter_private_network(service_hosts());
      !problem.empty()) {
    std::cerr << "corvane_demo: needs root for a private network namespace (" << problem << ")\n";
    return 77;
  }
  // One certificate covers the host names of all three servers.
  const TestPki pki = make_test_pki({"discord.com", "gateway.discord.gg", "www.pixiv.net", "img.example.net"}, {});
  FakeDiscord discord(on_discords_hosts(discord_address, pki.cert_file, pki.key_file));
  const TlsFiles tls{pki.cert_file, pki.key_file};
  HttpServer site(artwork_page, tls, site_address, 443);
  HttpServer images(image, tls, image_address, 443);

  std::cout << "Corvane demo: the real bot against a fake Discord (discord.com) and a fake pixiv\n"
               "(www.pixiv.net, img.example.net) in a private network; no token, nothing leaves this machine.\n\n";
  // OpenSSL can take its root certificates from SSL_CERT_FILE, which lets the bot accept the
  // certificates made above. The bot is declared after the servers, so on every return it is
  // killed before they go away.
  ChildProcess bot({corvane, "demo-token"}, {"SSL_CERT_FILE=" + pki.ca_file});
  const bool logged_in = discord.wait_until([&] {
    for (const auto& frame : discord.received())
      if (frame.op() == 2) return true;
    return false;
  }, 20s);
  if (!logged_in) {
    std::cout << "The bot did not log in. Its errors:\n" << bot.err();
    return 1;
  }
  std::cout << "The bot logged in to the gateway.\n\nA user writes in channel " << channel << ":\n    "
            << request_text << "\n\n";
  std::string content;
  // Only double quotes are escaped for the JSON below, so request_text must not contain
  // backslashes or control characters.
  for (char c : request_text) content += c == '"' ? std::string("\\\"") : std::string(1, c);
  discord.dispatch("MESSAGE_CREATE", fmt::format(R"({{"id":"{}","channel_id":"{}","content":"{}",)"
                                                 R"("author":{{"id":"5","username":"demo-user"}}}})",
                                                 message_id, channel, content));

  // Done when both images are logged as sent and the previews were hidden a second time.
  const bool done = bot.wait_for([](const std::string& out, const std::string&) {
    // The line break in each needle keeps a longer id with the same beginning from matching. The
    // two lines may come in either order, and the edits are awaited only after both are there.
    return out.find("Sent 102580488\n") != std::string::npos && out.find("Sent 95396213\n") != std::string::npos;
  }, 30s) && discord.wait_until([&] {
    return discord.requests("PATCH", fmt::format("/api/v8/channels/{}/messages/{}", channel, message_id)).size() >= 2;
  }, 10s);
  // Reached after a timeout too, so the log and the requests below are printed for a failed run as
  // well and show how far it got.
  bot.kill();
  bot.wait_exit(10s);

  std::cout << "The bot's log (its standard output):\n" << bot.out();
  if (!bot.err().empty()) std::cout << "\nIts standard error:\n" << bot.err();
  std::cout << "\nWhat Discord received from the bot, in order:\n";
  int n = 0;
  for (const auto& request : discord.requests()) std::cout << fmt::format("{:3}. {}\n", ++n, describe(request));
  std::cout << "\nWhat the fake pixiv served: " << site.requests().size() << " pages, " << images.requests().size()
            << " images.\n";
  if (!done) {
    std::cout << "\nThe demo did not finish: the bot posted fewer than two images in time.\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace corvane::test

int main(int argc, char** argv) {
  // A wrong call exits with 2, apart from the results of a run.
  if (argc != 2) {
    std::cerr << "usage: corvane_demo PATH_TO_CORVANE\n";
    return 2;
  }
  // An exception, such as a failed spawn of the given path, unwinds run, which stops the bot and
  // the servers, and ends as exit status 1.
  try {
    return corvane::test::run(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "corvane_demo: " << e.what() << '\n';
    return 1;
  }
}
