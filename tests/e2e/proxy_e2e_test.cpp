// The real corvane binary behind Debian's squid: CONNECT tunnels to the artwork hosts, a plain
// HTTP forward of an http:// image, Basic authentication with the proxy, and squid's refusals.
// Squid runs on loopback inside the private network namespace, configured at test time.
#include "artwork_pages.h"
#include "corvane_process.h"
#include "private_network.h"
#include "support/child_process.h"
#include "support/fake_discord.h"
#include "support/http_server.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* plain_image_address = "127.0.0.4";  // http
constexpr const char* proxy_address = "127.0.0.5";
constexpr std::uint16_t proxy_port = 3128;

constexpr const char* squid_program = "/usr/sbin/squid";
constexpr const char* squid_password_helper = "/usr/lib/squid/basic_ncsa_auth";
// Squid started by root drops to this user; Debian's package makes it.
constexpr const char* squid_user = "proxy";

std::vector<std::pair<std::string, std::string>> hosts_with_plain_images() {
  auto hosts = service_hosts();
  hosts.emplace_back(plain_image_address, "img.plain.net");
  return hosts;
}
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork(hosts_with_plain_images()));

bool accepts_connections(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return connected;
}

// An "$apr1$" hash of `password` for squid's password-file helper, made by the openssl program.
std::string password_hash(const std::string& password) {
  std::FILE* pipe = ::popen(("openssl passwd -apr1 '" + password + "'").c_str(), "r");
  if (!pipe) throw std::runtime_error("popen openssl");
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  if (::pclose(pipe) != 0 || !read) throw std::runtime_error("openssl passwd failed");
  std::string hash = line;
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  return hash;
}

// Why squid cannot run here, or "".
std::string squid_problem() {
  if (::access(squid_program, X_OK) != 0) return std::string(squid_program) + " missing (scripts/setup installs squid)";
  if (::access(squid_password_helper, X_OK) != 0) return std::string(squid_password_helper) + " missing";
  if (!::getpwnam(squid_user)) return std::string("no user '") + squid_user + "' for squid";
  return {};
}

struct SquidOptions {
  std::string user, password;  // when set, every request needs Basic credentials
  std::string refused_host;    // CONNECT to this host is answered 403
};

// Squid in the foreground on proxy_address:proxy_port, with its config, logs and password file in
// a folder of its own; killed and its folder removed at the end.
class Squid {
 public:
  explicit Squid(const SquidOptions& options) {
    char dir[] = "/tmp/corvane-squid-XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    dir_ = dir;
    const passwd* user = ::getpwnam(squid_user);

    std::ofstream config(dir_ + "/squid.conf");
    config << "http_port " << proxy_address << ':' << proxy_port << "\n"
           << "visible_hostname corvane-test-proxy\n"
           << "cache_effective_user " << squid_user << "\n"
           << "pid_filename " << dir_ << "/squid.pid\n"
           << "access_log stdio:" << dir_ << "/access.log\n"
           << "cache_log " << dir_ << "/cache.log\n"
           << "cache_store_log none\ncoredump_dir " << dir_ << "\n"
           << "cache deny all\npinger_enable off\nnetdb_filename none\nshutdown_lifetime 0 seconds\n"
           // Names come from the private /etc/hosts; there is no name server to ask.
           << "hosts_file /etc/hosts\ndns_nameservers 127.0.0.1\n";
    if (!options.refused_host.empty())
      config << "acl refused dstdomain " << options.refused_host << "\nhttp_access deny CONNECT refused\n";
    if (!options.user.empty()) {
      std::ofstream(dir_ + "/passwd") << options.user << ':' << password_hash(options.password) << '\n';
      config << "auth_param basic program " << squid_password_helper << ' ' << dir_ << "/passwd\n"
             << "auth_param basic children 1\n"
             << "acl known proxy_auth REQUIRED\nhttp_access allow known\nhttp_access deny all\n";
    } else {
      config << "http_access allow all\n";
    }
    config.close();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
      if (::chown(entry.path().c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("chown");
    if (::chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("chown");

    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{squid_program, "-N", "-f", dir_ + "/squid.conf"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!accepts_connections(proxy_address, proxy_port)) {
      if (std::chrono::steady_clock::now() > deadline || process_->wait_exit(0ms))
        throw std::runtime_error("squid did not start: " + process_->err() + read_file(dir_ + "/cache.log"));
      std::this_thread::sleep_for(50ms);
    }
  }

  ~Squid() {
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A transaction is logged when it ends: a tunnel, when either side closes it.
  std::string access_log() const { return read_file(dir_ + "/access.log"); }

  bool wait_for_log(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (access_log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> process_;
};

class ProxiedBot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::problem.empty()) GTEST_SKIP() << "no private network namespace: " << PrivateNetwork::problem;
    if (const auto problem = squid_problem(); !problem.empty()) GTEST_SKIP() << problem;
    pki_ = make_test_pki({"discord.com", "gateway.discord.gg", "www.pixiv.net", "img.example.net"}, {});
    discord_ = fake_discord_on_real_hosts(discord_address, pki_);
    const TlsFiles tls{pki_.cert_file, pki_.key_file};
    site_ = std::make_unique<HttpServer>([](const RecordedRequest& r) { return page(r); }, tls, site_address, 443);
    auto image = [](const RecordedRequest& r) { return respond(200, "image " + r.target); };
    images_ = std::make_unique<HttpServer>(image, tls, image_address, 443);
    plain_images_ = std::make_unique<HttpServer>(image, std::nullopt, plain_image_address, 80);
  }

  static Reply page(const RecordedRequest& r) {
    if (r.target == "/artworks/1")  // its image over TLS
      return respond(200, page_with(R"({"illust":{"1":)" + record_json("1", "https://img.example.net/1.png") + "}}"));
    if (r.target == "/artworks/2")  // its images over plain HTTP
      return respond(200, page_with(R"({"illust":{"20":)" + record_json("20", "http://img.plain.net/20.png") +
                                    R"(,"21":)" + record_json("21", "http://img.plain.net/21.png") + "}}"));
    return respond(404, "<html></html>");
  }

  void start_bot(std::vector<std::string> proxy_env) {
    bot_ = start_corvane(pki_, "tok3n", std::move(proxy_env));
    ASSERT_TRUE(discord_->wait_until([&] {
      for (const auto& frame : discord_->received())
        if (frame.op() == 2) return true;
      return false;
    }, 20s)) << bot_->err();
  }

  std::vector<DiscordRequest> posts(const std::string& channel) const {
    return discord_->requests("POST", "/api/v8/channels/" + channel + "/messages");
  }

  TestPki pki_;
  std::unique_ptr<FakeDiscord> discord_;
  std::unique_ptr<HttpServer> site_, images_, plain_images_;
  std::unique_ptr<ChildProcess> bot_;
};

TEST_F(ProxiedBot, PageAndImageGoThroughConnectTunnels) {
  Squid squid({});
  start_bot({"HTTPS_PROXY=http://127.0.0.5:3128"});
  discord_->dispatch("MESSAGE_CREATE", message_json("10", "60", ".p https://www.pixiv.net/artworks/1"));
  ASSERT_TRUE(bot_->wait_for([](const std::string& out, const std::string&) {
    return out.find("Sent 1\n") != std::string::npos;
  }, 20s)) << bot_->out() << bot_->err();

  ASSERT_EQ(posts("60").size(), 1u);
  EXPECT_NE(posts("60")[0].body.find("image /1.png"), std::string::npos);
  // Inside the tunnel the request is the one a direct connection carries.
  ASSERT_EQ(site_->requests().size(), 1u);
  EXPECT_EQ(site_->requests()[0].raw,
            "GET /artworks/1 HTTP/1.1\r\naccept: */*\r\nreferer: https://www.pixiv.net/\r\n"
            "host: www.pixiv.net\r\n\r\n");
  EXPECT_EQ(bot_->err(), "");
  // The tunnels are the process's, kept for the next message: squid logs them when they close,
  // here at the bot's end.
  bot_->kill();
  EXPECT_TRUE(squid.wait_for_log("CONNECT www.pixiv.net:443")) << squid.access_log();
  EXPECT_TRUE(squid.wait_for_log("CONNECT img.example.net:443")) << squid.access_log();
}

TEST_F(ProxiedBot, PlainHttpIsForwardedAndTunnelsAreRefusedWithCredentials) {
  // The password holds characters that the proxy URL must percent-encode.
  Squid squid({.user = "alice", .password = "s@c:ret", .refused_host = "img.example.net"});
  const std::string proxy = "http://alice:s%40c%3Aret@127.0.0.5:3128";
  start_bot({"http_proxy=" + proxy, "HTTPS_PROXY=" + proxy});

  discord_->dispatch("MESSAGE_CREATE", message_json("20", "61", ".p https://www.pixiv.net/artworks/2"));
  ASSERT_TRUE(bot_->wait_for([](const std::string& out, const std::string&) {
    return out.find("Sent 21\n") != std::string::npos;
  }, 20s)) << bot_->out() << bot_->err();
  ASSERT_EQ(posts("61").size(), 2u);
  EXPECT_NE(posts("61")[0].body.find("image /20.png"), std::string::npos);
  const auto forwarded = plain_images_->requests();
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(forwarded[0].target, "/20.png");
  EXPECT_NE(forwarded[0].header("via").find("corvane-test-proxy"), std::string::npos) << forwarded[0].raw;
  EXPECT_EQ(forwarded[0].header("referer"), "https://www.pixiv.net/");
  EXPECT_TRUE(squid.wait_for_log("GET http://img.plain.net/20.png alice")) << squid.access_log();

  // Squid refuses the tunnel to the image host with a 403: the handling ends, nothing is posted.
  discord_->dispatch("MESSAGE_CREATE", message_json("21", "62", ".p https://www.pixiv.net/artworks/1"));
  ASSERT_TRUE(bot_->wait_for([](const std::string&, const std::string& err) { return !err.empty(); }, 20s));
  EXPECT_NE(bot_->err().find("message 21"), std::string::npos) << bot_->err();
  EXPECT_NE(bot_->err().find("unsuccessful tunnel"), std::string::npos) << bot_->err();
  EXPECT_TRUE(posts("62").empty());
  EXPECT_TRUE(images_->requests().empty());
  // The page's tunnel served both messages; squid logs it when it closes, at the bot's end.
  bot_->kill();
  EXPECT_TRUE(squid.wait_for_log("CONNECT www.pixiv.net:443 alice")) << squid.access_log();
}

TEST_F(ProxiedBot, WrongProxyPasswordEndsTheHandlingBeforeAnyPageRequest) {
  Squid squid({.user = "alice", .password = "secret"});
  start_bot({"HTTPS_PROXY=http://alice:wrong@127.0.0.5:3128"});
  discord_->dispatch("MESSAGE_CREATE", message_json("30", "63", ".p https://www.pixiv.net/artworks/1"));
  ASSERT_TRUE(bot_->wait_for([](const std::string&, const std::string& err) { return !err.empty(); }, 20s));
  EXPECT_NE(bot_->err().find("message 30"), std::string::npos) << bot_->err();
  EXPECT_NE(bot_->err().find("proxy authentication required"), std::string::npos) << bot_->err();
  EXPECT_TRUE(squid.wait_for_log("TCP_DENIED/407")) << squid.access_log();
  EXPECT_TRUE(site_->requests().empty());
  EXPECT_TRUE(posts("63").empty());
  EXPECT_EQ(bot_->out().find("Sent"), std::string::npos) << bot_->out();
}

}  // namespace
}  // namespace corvane::test
