// The settings read from the environment: defaults, the state folder's two sources, the refusal
// of a stop timeout that is not a whole number of seconds in range, the shard settings and the
// Redis address, alone and together.
#include "main/settings.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace corvane {
namespace {

using namespace std::chrono_literals;

boost::system::result<Settings, startup::Fatal> read(const std::map<std::string, std::string>& environment) {
  return read_settings([&](const char* name) -> const char* {
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
  });
}

// A private folder for one test, removed with what it holds.
struct Folder {
  Folder() {
    char name[] = "/tmp/corvane-settings-XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
    path = name;
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(Settings, DefaultsAndTheStateFolder) {
  const Folder state, other;
  struct Case {
    std::map<std::string, std::string> environment;
    std::chrono::seconds stop_timeout;
    std::optional<std::string> state_dir;
  } cases[] = {
      {{}, 20s, std::nullopt},
      {{{"CORVANE_STOP_TIMEOUT", "0"}, {"CORVANE_STATE_DIR", ""}}, 0s, std::nullopt},
      {{{"CORVANE_STOP_TIMEOUT", "3600"}}, 3600s, std::nullopt},
      {{{"CORVANE_STOP_TIMEOUT", ""}, {"STATE_DIRECTORY", state.path}}, 20s, state.path},
      // systemd lists one folder per StateDirectory= entry.
      {{{"STATE_DIRECTORY", state.path + ":" + other.path}}, 20s, state.path},
      {{{"STATE_DIRECTORY", state.path}, {"CORVANE_STATE_DIR", other.path}}, 20s, other.path},
  };
  for (const auto& c : cases) {
    auto settings = read(c.environment);
    ASSERT_TRUE(settings) << settings.error().description;
    EXPECT_EQ(settings->stop_timeout, c.stop_timeout);
    EXPECT_EQ(settings->state_dir, c.state_dir);
  }
}

// What the settings name on the machine is checked too; each refusal names its variable, and is
// a bad setting like a value that does not read.
TEST(Settings, TheStateFolderTrustRootsAndProxiesAreCheckedAtStart) {
  const Folder folder;
  const std::string file = folder.path + "/file", empty_dir = folder.path + "/certs";
  std::ofstream(file) << "no certificate here\n";
  std::filesystem::create_directory(empty_dir);
  const std::string missing = folder.path + "/missing";
  const std::string enoent = "No such file or directory (os error 2)";
  const std::string proxy_form = "expected http://[user:password@]host[:port] (with %-escapes in the user name and the password)";
  struct Case {
    std::map<std::string, std::string> environment;
    std::string description, cause;  // empty description: accepted
  } cases[] = {
      {{{"CORVANE_STATE_DIR", missing}}, "Invalid CORVANE_STATE_DIR: \"" + missing + "\"", enoent},
      {{{"CORVANE_STATE_DIR", file}}, "Invalid CORVANE_STATE_DIR: \"" + file + "\"", "not a folder"},
      {{{"STATE_DIRECTORY", file + ":" + folder.path}}, "Invalid STATE_DIRECTORY: \"" + file + "\"", "not a folder"},
      {{{"SSL_CERT_FILE", missing}}, "Invalid SSL_CERT_FILE: \"" + missing + "\"", enoent},
      {{{"SSL_CERT_FILE", folder.path}}, "Invalid SSL_CERT_FILE: \"" + folder.path + "\"", "not a file"},
      {{{"SSL_CERT_DIR", file}}, "Invalid SSL_CERT_DIR: \"" + file + "\"", file + ": not a folder"},
      // A list of folders, each checked; an empty entry is passed over.
      {{{"SSL_CERT_DIR", empty_dir + "::" + missing}}, "Invalid SSL_CERT_DIR: \"" + empty_dir + "::" + missing + "\"",
       missing + ": " + enoent},
      {{{"SSL_CERT_DIR", empty_dir + ":" + folder.path}}, "", ""},
      // The value is not repeated: a proxy URL may hold a password.
      {{{"HTTPS_PROXY", "socks5://user:secret@proxy:1080"}}, "Invalid HTTPS_PROXY", proxy_form},
      {{{"https_proxy", "http://proxy:99999"}}, "Invalid https_proxy", proxy_form},
      {{{"HTTP_PROXY", "http://proxy:3128"}, {"http_proxy", "ftp://proxy"}}, "Invalid http_proxy", proxy_form},
      {{{"HTTP_PROXY", "proxy.example:3128"}, {"HTTPS_PROXY", "http://u:p%40ss@proxy:3128"}}, "", ""},
      // In a CGI environment HTTP_PROXY is not read, so not checked either.
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "ftp://proxy"}}, "", ""},
      {{{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "ftp://proxy"}}, "Invalid HTTPS_PROXY", proxy_form},
  };
  for (const auto& c : cases) {
    auto settings = read(c.environment);
    if (c.description.empty()) {
      EXPECT_TRUE(settings) << settings.error().description;
      continue;
    }
    ASSERT_FALSE(settings) << c.description;
    EXPECT_EQ(settings.error().description, c.description);
    EXPECT_EQ(settings.error().causes, std::vector<std::string>{c.cause}) << c.description;
    EXPECT_EQ(settings.error().status, startup::bad_setting_status);
    EXPECT_EQ(settings.error().description.find("secret"), std::string::npos);
  }
  // A file that holds no certificate is refused with OpenSSL's reason.
  auto certificates = read({{"SSL_CERT_FILE", file}});
  ASSERT_FALSE(certificates);
  EXPECT_EQ(certificates.error().description, "Invalid SSL_CERT_FILE: \"" + file + "\"");
  EXPECT_TRUE(certificates.error().causes.at(0).starts_with("no certificates: error:")) << certificates.error().causes[0];
}

TEST(Settings, AStopTimeoutOutOfRangeIsFatal) {
  for (std::string bad : {"-1", "3601", "20s", " 20", "2.5", "twenty", "99999999999999999999"}) {
    auto settings = read({{"CORVANE_STOP_TIMEOUT", bad}});
    ASSERT_FALSE(settings) << bad;
    EXPECT_EQ(settings.error().description, "Invalid CORVANE_STOP_TIMEOUT: \"" + bad + "\"");
    EXPECT_EQ(settings.error().causes,
              std::vector<std::string>{"expected a whole number of seconds from 0 to 3600"});
  }
}

TEST(Settings, ShardsAndProcesses) {
  using discord::Sharding;
  const std::map<std::string, std::string> redis{{"CORVANE_REDIS_URL", "redis://redis:6379"}};
  auto with_redis = [&](std::map<std::string, std::string> environment) {
    environment.insert(redis.begin(), redis.end());
    return environment;
  };
  struct Case {
    std::map<std::string, std::string> environment;
    std::optional<Sharding> sharding;
  } cases[] = {
      {{}, std::nullopt},  // today's single shard, GET /gateway
      {{{"CORVANE_SHARDS", ""}, {"CORVANE_PROCESSES", "1"}, {"CORVANE_PROCESS_INDEX", "0"}}, std::nullopt},
      {{{"CORVANE_SHARDS", "auto"}}, Sharding{std::nullopt, 1, 0}},
      {{{"CORVANE_SHARDS", "1"}}, Sharding{1, 1, 0}},
      {{{"CORVANE_SHARDS", "16"}, {"CORVANE_PROCESSES", "1"}}, Sharding{16, 1, 0}},
      {{{"CORVANE_SHARDS", "16"}, {"CORVANE_PROCESS_INDEX", ""}}, Sharding{16, 1, 0}},  // the only process
      {with_redis({{"CORVANE_SHARDS", "16"}, {"CORVANE_PROCESSES", "4"}, {"CORVANE_PROCESS_INDEX", "3"}}), Sharding{16, 4, 3}},
      {with_redis({{"CORVANE_SHARDS", "2"}, {"CORVANE_PROCESSES", "2"}}), Sharding{2, 2, 0}},
      {{{"CORVANE_SHARDS", "100000"}}, Sharding{100'000, 1, 0}},
  };
  for (const auto& c : cases) {
    auto settings = read(c.environment);
    ASSERT_TRUE(settings) << settings.error().description;
    ASSERT_EQ(settings->sharding.has_value(), c.sharding.has_value());
    if (!c.sharding) continue;
    EXPECT_EQ(settings->sharding->total, c.sharding->total);
    EXPECT_EQ(settings->sharding->processes, c.sharding->processes);
    EXPECT_EQ(settings->sharding->process_index, c.sharding->process_index);
  }
}

TEST(Settings, BadOrInconsistentShardSettingsAreFatal) {
  const std::string redis_url = "redis://redis:6379";
  struct Case {
    std::map<std::string, std::string> environment;
    std::string description, cause;
  } cases[] = {
      {{{"CORVANE_SHARDS", "0"}}, R"(Invalid CORVANE_SHARDS: "0")",
       "expected auto or a whole number of shards from 1 to 100000"},
      {{{"CORVANE_SHARDS", "Auto"}}, R"(Invalid CORVANE_SHARDS: "Auto")",
       "expected auto or a whole number of shards from 1 to 100000"},
      {{{"CORVANE_SHARDS", "100001"}}, R"(Invalid CORVANE_SHARDS: "100001")",
       "expected auto or a whole number of shards from 1 to 100000"},
      {{{"CORVANE_SHARDS", "4 "}}, R"(Invalid CORVANE_SHARDS: "4 ")",
       "expected auto or a whole number of shards from 1 to 100000"},
      {{{"CORVANE_SHARDS", "4"}, {"CORVANE_PROCESSES", "0"}}, R"(Invalid CORVANE_PROCESSES: "0")",
       "expected a whole number of processes from 1 to 100000"},
      {{{"CORVANE_SHARDS", "4"}, {"CORVANE_PROCESSES", "2"}, {"CORVANE_PROCESS_INDEX", "2"}, {"CORVANE_REDIS_URL", redis_url}},
       R"(Invalid CORVANE_PROCESS_INDEX: "2")", "expected a whole number from 0 to 1, one less than CORVANE_PROCESSES"},
      {{{"CORVANE_PROCESS_INDEX", "1"}}, R"(Invalid CORVANE_PROCESS_INDEX: "1")",
       "expected a whole number from 0 to 0, one less than CORVANE_PROCESSES"},
      {{{"CORVANE_SHARDS", "4"}, {"CORVANE_PROCESS_INDEX", "-1"}}, R"(Invalid CORVANE_PROCESS_INDEX: "-1")",
       "expected a whole number from 0 to 0, one less than CORVANE_PROCESSES"},
      // Several processes must share a number of shards, and Redis.
      {{{"CORVANE_PROCESSES", "2"}, {"CORVANE_REDIS_URL", redis_url}}, "CORVANE_SHARDS is not set",
       "with CORVANE_PROCESSES at 2, every process needs the same number of shards"},
      {{{"CORVANE_SHARDS", "auto"}, {"CORVANE_PROCESSES", "2"}, {"CORVANE_REDIS_URL", redis_url}},
       R"(Invalid CORVANE_SHARDS: "auto")", "with CORVANE_PROCESSES at 2, every process needs the same number of shards"},
      {{{"CORVANE_SHARDS", "2"}, {"CORVANE_PROCESSES", "3"}, {"CORVANE_REDIS_URL", redis_url}},
       R"(Invalid CORVANE_PROCESSES: "3")", "more processes than the 2 shards of CORVANE_SHARDS: some would run none"},
      // Kubernetes before 1.28 gives the pod index an empty value.
      {{{"CORVANE_SHARDS", "4"}, {"CORVANE_PROCESSES", "2"}, {"CORVANE_PROCESS_INDEX", ""}, {"CORVANE_REDIS_URL", redis_url}},
       "CORVANE_PROCESS_INDEX is empty",
       "with CORVANE_PROCESSES at 2, each process needs its index from 0 to 1 (in Kubernetes, the pod-index label "
       "comes with version 1.28)"},
      {{{"CORVANE_SHARDS", "4"}, {"CORVANE_PROCESSES", "2"}}, "CORVANE_REDIS_URL is not set",
       "with CORVANE_PROCESSES at 2, the processes coordinate through Redis; expected "
       "redis://[user:password@]host[:port][/db]"},
  };
  for (const auto& c : cases) {
    auto settings = read(c.environment);
    ASSERT_FALSE(settings) << c.description;
    EXPECT_EQ(settings.error().description, c.description);
    EXPECT_EQ(settings.error().causes, std::vector<std::string>{c.cause}) << c.description;
    EXPECT_EQ(settings.error().status, startup::bad_setting_status);
  }
}

TEST(Settings, TheRedisAddressReadsAndABadOneIsFatalWithoutRepeatingIt) {
  struct Case {
    std::string url;
    RedisUrl read;
  } cases[] = {
      {"redis://redis", {"", "", "redis", 6379, 0}},
      {"redis://127.0.0.1:6380/2", {"", "", "127.0.0.1", 6380, 2}},
      {"REDIS://redis.default.svc.cluster.local/", {"", "", "redis.default.svc.cluster.local", 6379, 0}},
      {"redis://corvane:s3cret@redis:6379/0", {"corvane", "s3cret", "redis", 6379, 0}},
      {"redis://:p%40ss%3Aw%2Fd@redis", {"", "p@ss:w/d", "redis", 6379, 0}},  // a password alone, escaped
      {"redis://user@[::1]:7000", {"user", "", "::1", 7000, 0}},
  };
  for (const auto& c : cases) {
    auto settings = read({{"CORVANE_REDIS_URL", c.url}});
    ASSERT_TRUE(settings) << c.url << ": " << settings.error().causes.at(0);
    EXPECT_EQ(settings->redis, c.read) << c.url;
    EXPECT_FALSE(settings->sharding);  // Redis alone shards nothing
  }

  struct Bad {
    std::string url, why;
  } bad[] = {
      {"http://s3cret@redis", "it does not begin with redis://"},
      {"rediss://redis", "it does not begin with redis://"},
      {"redis://", "there is no host"},
      {"redis://u:s3cret@", "there is no host"},
      {"redis://redis:0", "the port is not a whole number from 1 to 65535"},
      {"redis://redis:65536", "the port is not a whole number from 1 to 65535"},
      {"redis://redis:s3cret", "the port is not a whole number from 1 to 65535"},
      {"redis://redis/x", "the database is not a whole number"},
      {"redis://redis/-1", "the database is not a whole number"},
      {"redis://redis?db=1", "a query or fragment is not expected"},
      {"redis://u:s3cret%4@redis", "a % in the user name or password is not followed by two hexadecimal digits"},
      {"redis://[::1", "the IPv6 address has no closing bracket"},
      {"redis://[s3cret]", "the host is not a name or an address"},
      {"redis://re dis", "the host is not a name or an address"},
  };
  for (const auto& b : bad) {
    auto settings = read({{"CORVANE_REDIS_URL", b.url}});
    ASSERT_FALSE(settings) << b.url;
    EXPECT_EQ(settings.error().description, "Invalid CORVANE_REDIS_URL");
    EXPECT_EQ(settings.error().causes,
              std::vector<std::string>{b.why + "; expected redis://[user:password@]host[:port][/db]"}) << b.url;
    for (const auto& line : settings.error().causes) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST(Settings, TheFetchDenyListAddsToTheLinkLocalNetworks) {
  const auto metadata = boost::asio::ip::make_address("169.254.169.254");
  const auto inside = boost::asio::ip::make_address("10.1.2.3");
  auto unset = read({});
  ASSERT_TRUE(unset);
  EXPECT_TRUE(unset->fetch_deny.denies(metadata));
  EXPECT_FALSE(unset->fetch_deny.denies(inside));
  auto set = read({{"CORVANE_FETCH_DENY", "10.0.0.0/8, fd00::/8"}});
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->fetch_deny.denies(metadata));
  EXPECT_TRUE(set->fetch_deny.denies(inside));

  auto bad = read({{"CORVANE_FETCH_DENY", "10.0.0.0/8 10.0.0.1/8"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().description, "Invalid CORVANE_FETCH_DENY: \"10.0.0.0/8 10.0.0.1/8\"");
  EXPECT_EQ(bad.error().causes, std::vector<std::string>{"\"10.0.0.1/8\" is not a network address: bits are set past its "
                                                         "prefix; expected IP networks in CIDR notation or addresses, "
                                                         "separated by commas or spaces"});
}

TEST(Settings, TheCommandsAreOnOnlyWhenAskedPlainly) {
  struct Case {
    std::map<std::string, std::string> environment;
    bool enabled;
    std::chrono::seconds time_limit;
  } cases[] = {
      {{}, false, 840s},
      {{{"CORVANE_COMMANDS", ""}}, false, 840s},
      {{{"CORVANE_COMMANDS", "1"}}, true, 840s},
      {{{"CORVANE_COMMANDS", "true"}, {"CORVANE_COMMAND_TIMEOUT", "2"}}, true, 2s},
      {{{"CORVANE_COMMAND_TIMEOUT", "840"}}, false, 840s},
  };
  for (const auto& c : cases) {
    auto settings = read(c.environment);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->commands.enabled, c.enabled);
    EXPECT_EQ(settings->commands.time_limit, c.time_limit);
  }
  // Anything else is a mistake to report, not a quiet "off".
  for (std::string bad : {"0", "false", "yes", "TRUE", "1 ", "on"}) {
    auto settings = read({{"CORVANE_COMMANDS", bad}});
    ASSERT_FALSE(settings) << bad;
    EXPECT_EQ(settings.error().description, "Invalid CORVANE_COMMANDS: \"" + bad + "\"");
  }
  for (std::string bad : {"0", "841", "60s", "-5"}) {
    auto settings = read({{"CORVANE_COMMAND_TIMEOUT", bad}});
    ASSERT_FALSE(settings) << bad;
    EXPECT_EQ(settings.error().description, "Invalid CORVANE_COMMAND_TIMEOUT: \"" + bad + "\"");
  }
}

TEST(Settings, PagesImageSizeAndNotices) {
  struct Case {
    std::map<std::string, std::string> environment;
    unsigned pages;
    repost::ImageSize size;
    bool notices;
  } cases[] = {
      {{}, 1, repost::ImageSize::regular, false},
      {{{"CORVANE_PAGES", "1"}, {"CORVANE_IMAGE_SIZE", "regular"}, {"CORVANE_NOTICES", ""}}, 1, repost::ImageSize::regular, false},
      {{{"CORVANE_PAGES", "100"}, {"CORVANE_IMAGE_SIZE", "original"}, {"CORVANE_NOTICES", "1"}}, 100, repost::ImageSize::original, true},
      {{{"CORVANE_NOTICES", "true"}}, 1, repost::ImageSize::regular, true},
  };
  for (const auto& c : cases) {
    auto settings = read(c.environment);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->requests.pages, c.pages);
    EXPECT_EQ(settings->requests.image_size, c.size);
    EXPECT_EQ(settings->requests.notices, c.notices);
  }
  const std::pair<std::string, std::string> bad[] = {
      {"CORVANE_PAGES", "0"},          {"CORVANE_PAGES", "101"},       {"CORVANE_PAGES", "ten"},
      {"CORVANE_PAGES", "2 "},         {"CORVANE_IMAGE_SIZE", "large"}, {"CORVANE_IMAGE_SIZE", "Original"},
      {"CORVANE_NOTICES", "yes"},      {"CORVANE_NOTICES", "0"},
  };
  for (const auto& [name, value] : bad) {
    auto settings = read({{name, value}});
    ASSERT_FALSE(settings) << name << "=" << value;
    EXPECT_EQ(settings.error().description, "Invalid " + name + ": \"" + value + "\"");
  }
}

TEST(Settings, Animations) {
  const std::pair<std::string, repost::AnimationFormat> good[] = {
      {"", repost::AnimationFormat::still}, {"webp", repost::AnimationFormat::webp}};
  for (const auto& [value, format] : good) {
    auto settings = read({{"CORVANE_UGOIRA", value}});
    ASSERT_TRUE(settings) << value;
    EXPECT_EQ(settings->requests.animations, format) << value;
  }
  for (std::string bad : {"WebP", "gif", "1", "webp "}) {
    auto settings = read({{"CORVANE_UGOIRA", bad}});
    ASSERT_FALSE(settings) << bad;
    EXPECT_EQ(settings.error().description, "Invalid CORVANE_UGOIRA: \"" + bad + "\"");
  }
}

TEST(Settings, TheGatewayCompressionIsOneOfItsThreeNames) {
  EXPECT_EQ(read({})->gateway_compression, discord::GatewayCompression::payload);
  EXPECT_EQ(read({{"CORVANE_GATEWAY_COMPRESSION", "zstd-stream"}})->gateway_compression,
            discord::GatewayCompression::zstd_stream);
  EXPECT_EQ(read({{"CORVANE_GATEWAY_COMPRESSION", "zlib-stream"}})->gateway_compression,
            discord::GatewayCompression::zlib_stream);
  for (std::string bad : {"zstd", "gzip", "Payload"}) {
    auto settings = read({{"CORVANE_GATEWAY_COMPRESSION", bad}});
    ASSERT_FALSE(settings) << bad;
    EXPECT_EQ(settings.error().description, "Invalid CORVANE_GATEWAY_COMPRESSION: \"" + bad + "\"");
    EXPECT_EQ(settings.error().causes.at(0), "expected payload, zstd-stream or zlib-stream");
  }
}

TEST(Settings, ThePixivSessionIsReadAtOnceAndABadFileIsFatalWithoutItsContent) {
  char folder[] = "/tmp/corvane-settings-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const auto file = [&](const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = std::string(folder) + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  };
  EXPECT_EQ(read({})->pixiv_session, nullptr);
  EXPECT_EQ(read({{"CORVANE_PIXIV_SESSION_FILE", ""}})->pixiv_session, nullptr);

  auto good = read({{"CORVANE_PIXIV_SESSION_FILE", file("good", "s3cret_1\n", 0400)}});
  ASSERT_TRUE(good);
  ASSERT_NE(good->pixiv_session, nullptr);
  EXPECT_EQ(good->pixiv_session->value(), "PHPSESSID=s3cret_1");
  EXPECT_TRUE(good->pixiv_session->goes_to(*fetch::parse_url("https://www.pixiv.net/ajax/illust/1")));
  EXPECT_FALSE(good->pixiv_session->goes_to(*fetch::parse_url("https://i.pximg.net/img/1.png")));

  for (const std::string& path : {file("shared", "s3cret_1\n", 0644), file("two", "s3cret_1\ns3cret_2\n", 0600),
                                  file("empty", "", 0600), std::string(folder) + "/missing"}) {
    auto bad = read({{"CORVANE_PIXIV_SESSION_FILE", path}});
    ASSERT_FALSE(bad) << path;
    EXPECT_EQ(bad.error().description, "Invalid CORVANE_PIXIV_SESSION_FILE");
    ASSERT_EQ(bad.error().causes.size(), 1u);
    EXPECT_EQ(bad.error().causes[0].find("s3cret"), std::string::npos) << bad.error().causes[0];
  }
}

}  // namespace
}  // namespace corvane
