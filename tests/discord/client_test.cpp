#include "discord/client.h"
#include "net_fixture.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <condition_variable>
#include <fstream>
#include <sstream>

namespace corvane::discord {
namespace {

// Records every created message; a message reading "block" never finishes its handling.
class Recorder : public EventHandler {
 public:
  boost::asio::awaitable<void> message(Context context, Message message) override {
    bool block = message.content == "block";
    {
      std::lock_guard lock{mutex_};
      messages_.push_back(std::move(message));
      contexts_.push_back(std::move(context));
    }
    changed_.notify_all();
    if (block) {
      boost::asio::steady_timer forever{co_await boost::asio::this_coro::executor, std::chrono::hours(1)};
      co_await forever.async_wait(boost::asio::use_awaitable);
    }
  }

  bool wait_for(std::size_t count, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock{mutex_};
    return changed_.wait_for(lock, bound, [&] { return messages_.size() >= count; });
  }

  std::vector<Message> messages() {
    std::lock_guard lock{mutex_};
    return messages_;
  }
  std::vector<Context> contexts() {
    std::lock_guard lock{mutex_};
    return contexts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
  std::vector<Context> contexts_;
};

std::string identify_frame() {
  std::ifstream in{std::string(CORVANE_SOURCE_DIR) + "/tests/discord/data/identify.json"};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string message_json(std::string_view id, std::string_view channel, std::string_view content) {
  return boost::json::serialize(boost::json::object{
      {"id", id}, {"channel_id", channel}, {"content", content}, {"author", {{"id", "5"}, {"bot", false}}}});
}

class Gateway : public DiscordNet {
 protected:
  ClientOptions options() const {
    ClientOptions options;
    options.rest = endpoint();
    options.gateway_timeout = 5s;
    options.reconnect_min_pause = 10ms;
    options.reconnect_max_pause = 100ms;
    return options;
  }

  Client build(std::string token = "secret.token") {
    auto built = run(Client::build(std::move(token), handler_, options()));
    if (!built) throw std::runtime_error(built.error().description);
    return std::move(*built);
  }

  std::future<boost::system::result<void, Error>> start(Client& client) {
    return boost::asio::co_spawn(runtime_.executor(), client.start(), boost::asio::use_future);
  }

  // Frames with `op` that the bot sent on connection `connection`.
  std::vector<test::GatewayFrame> frames(int connection, long long op) const {
    std::vector<test::GatewayFrame> out;
    for (auto& frame : fake_->received())
      if (frame.connection == connection && frame.op() == op) out.push_back(frame);
    return out;
  }
  bool wait_frame(int connection, long long op, std::size_t count = 1) const {
    return fake_->wait_until([&] { return frames(connection, op).size() >= count; });
  }

  static boost::system::result<void, Error> finish(std::future<boost::system::result<void, Error>>& run) {
    if (run.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the shard did not stop");
    return run.get();
  }

  std::shared_ptr<Recorder> handler_ = std::make_shared<Recorder>();
};

TEST_F(Gateway, IdentifiesAndDeliversPlainCompressedAndLargeMessages) {
  Client client = build("  secret.token\n");
  auto gateway_requests = fake_->requests("GET", "/api/v8/gateway");
  ASSERT_EQ(gateway_requests.size(), 1u);
  EXPECT_EQ(gateway_requests[0].header("authorization"), "Bot secret.token");
  EXPECT_EQ(gateway_requests[0].header("user-agent"), "DiscordBot (https://github.com/corvane/corvane, 0.1)");

  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  EXPECT_EQ(frames(1, 2)[0].text, identify_frame());

  std::string large(6 << 20, 'x');  // beyond Beast's default message limit
  fake_->dispatch("TYPING_START", R"({"channel_id":"1"})");
  fake_->dispatch("MESSAGE_CREATE", message_json("11", "21", ".p plain"));
  fake_->dispatch("MESSAGE_CREATE", message_json("12", "22", ".p zipped"), true);
  fake_->dispatch("MESSAGE_CREATE", message_json("13", "23", large));
  fake_->dispatch("MESSAGE_CREATE", message_json("14", "24", large), true);
  ASSERT_TRUE(handler_->wait_for(4));
  auto messages = handler_->messages();
  std::sort(messages.begin(), messages.end(), [](auto& a, auto& b) { return a.id < b.id; });
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].id, 11u);
  EXPECT_EQ(messages[0].channel_id, 21u);
  EXPECT_EQ(messages[0].content, ".p plain");
  EXPECT_EQ(messages[1].content, ".p zipped");
  EXPECT_EQ(messages[2].content, large);
  EXPECT_EQ(messages[3].content, large);
  for (const auto& context : handler_->contexts()) EXPECT_EQ(context.http, client.http());
  EXPECT_EQ(fake_->connections(), 1);

  client.shutdown();
  EXPECT_TRUE(finish(running));
}

TEST_F(Gateway, BuildFailuresDescribeTheCause) {
  struct Case {
    test::RestAnswer answer;
    std::string expected;  // part of the description
  } cases[] = {
      {{401, R"({"message":"401: Unauthorized","code":0})"}, "401: Unauthorized"},
      {{503, "upstream connect error"}, "503"},
      {{200, R"({"shards":1})"}, "url"},
      {{200, R"({"url":"https://gateway.discord.gg"})"}, "https://gateway.discord.gg"},
  };
  for (auto& c : cases) {
    fake_->answer("GET", "/api/v8/gateway", c.answer);
    auto built = run(Client::build("t", handler_, options()));
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().description.find(c.expected), std::string::npos) << built.error().description;
  }

  auto bad_token = run(Client::build("se\x01cret", handler_, options()));
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(fake_->requests().size(), std::size(cases));

  auto other = test::make_test_pki();
  auto untrusted_options = fake_options();
  untrusted_options.cert_file = other.cert_file;
  untrusted_options.key_file = other.key_file;
  test::FakeDiscord untrusted{untrusted_options};
  auto to_untrusted = options();
  to_untrusted.rest.port = untrusted.port();
  auto tls_failure = run(Client::build("t", handler_, to_untrusted));
  ASSERT_FALSE(tls_failure);
  EXPECT_FALSE(tls_failure.error().description.empty());
}

TEST_F(Gateway, FatalCloseCodesStopTheShard) {
  for (std::uint16_t code : {4004, 4013, 4014}) {
    Client client = build();
    int connection = fake_->connections() + 1;
    auto running = start(client);
    ASSERT_TRUE(wait_frame(connection, 2));
    fake_->close(code);
    auto stopped = finish(running);
    ASSERT_FALSE(stopped) << code;
    const char* text = code == 4004   ? "Sent invalid authentication"
                       : code == 4013 ? "Invalid gateway intents were provided"
                                      : "Disallowed gateway intents were provided";
    EXPECT_EQ(stopped.error().description, text);
    EXPECT_EQ(stopped.error().causes, std::vector<std::string>{text});
    EXPECT_EQ(fake_->connections(), connection);  // no reconnect
  }
}

TEST_F(Gateway, ResumesAfterADropAndDeliversWhatFollows) {
  Client client = build();
  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  fake_->dispatch("MESSAGE_CREATE", message_json("1", "2", "before"));  // sequence 2
  ASSERT_TRUE(handler_->wait_for(1));
  fake_->drop();
  ASSERT_TRUE(wait_frame(2, 6));
  EXPECT_EQ(frames(2, 6)[0].text, R"({"op":6,"d":{"token":"Bot secret.token","session_id":"fake-session-1","seq":2}})");
  EXPECT_TRUE(frames(2, 2).empty());
  fake_->dispatch("MESSAGE_CREATE", message_json("3", "2", "after"));
  ASSERT_TRUE(handler_->wait_for(2));
  EXPECT_EQ(handler_->messages()[1].content, "after");
  client.shutdown();
  EXPECT_TRUE(finish(running));
}

TEST_F(Gateway, ReconnectsOnRequestOtherCloseCodesAndInvalidSessions) {
  Client client = build();
  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  fake_->send(R"({"op":7,"d":null})");
  ASSERT_TRUE(wait_frame(2, 6));
  fake_->close(4000);
  ASSERT_TRUE(wait_frame(3, 6));
  fake_->send(R"({"op":9,"d":true})");
  ASSERT_TRUE(wait_frame(4, 6));
  fake_->send(R"({"op":9,"d":false})");
  ASSERT_TRUE(wait_frame(5, 2));  // identifies anew
  fake_->dispatch("MESSAGE_CREATE", message_json("1", "2", "still here"));
  ASSERT_TRUE(handler_->wait_for(1));
  client.shutdown();
  EXPECT_TRUE(finish(running));
}

TEST_F(Gateway, HeartbeatsAndAnswersDiscordsHeartbeatRequest) {
  fake_->heartbeat_interval(50ms);
  Client client = build();
  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  fake_->dispatch("GUILD_CREATE", "{}");  // sequence 2
  ASSERT_TRUE(fake_->wait_until([&] {
    auto beats = frames(1, 1);
    return beats.size() >= 3 && beats.back().text == R"({"op":1,"d":2})";
  }));
  client.shutdown();
  EXPECT_TRUE(finish(running));

  // With a long interval, a heartbeat that arrives is the answer to Discord's request.
  fake_->heartbeat_interval(3'600'000ms);
  Client second = build();
  auto again = start(second);
  ASSERT_TRUE(wait_frame(2, 2));
  fake_->send(R"({"op":1,"d":null})");
  ASSERT_TRUE(wait_frame(2, 1));
  EXPECT_EQ(frames(2, 1)[0].text, R"({"op":1,"d":1})");
  second.shutdown();
  EXPECT_TRUE(finish(again));
}

TEST_F(Gateway, MissingHeartbeatAckMeansADeadConnection) {
  fake_->heartbeat_interval(50ms);
  fake_->withhold_acks(true);
  Client client = build();
  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  ASSERT_TRUE(wait_frame(2, 6));  // resumed on a new connection
  EXPECT_EQ(frames(1, 1).size(), 1u);  // one heartbeat went unanswered, then the connection was given up
  fake_->withhold_acks(false);
  client.shutdown();
  EXPECT_TRUE(finish(running));
}

TEST_F(Gateway, SlowHandlingsNeverHoldTheGatewayUp) {
  fake_->heartbeat_interval(50ms);
  Client client = build();
  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  for (int i = 0; i < 4; ++i) fake_->dispatch("MESSAGE_CREATE", message_json("1", "1", "block"));
  fake_->dispatch("MESSAGE_CREATE", message_json("2", "1", "quick"));
  ASSERT_TRUE(handler_->wait_for(5));
  std::size_t beats = frames(1, 1).size();
  ASSERT_TRUE(wait_frame(1, 1, beats + 2));
  client.shutdown();
  EXPECT_TRUE(finish(running));
}

TEST_F(Gateway, StartsOnce) {
  Client client = build();
  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  auto again = run(client.start());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().description, "Failed to (re-)boot a shard");
  EXPECT_EQ(again.error().causes, std::vector<std::string>{"Failed to (re-)boot a shard"});
  client.shutdown();
  EXPECT_TRUE(finish(running));
}

TEST_F(Gateway, RetriesFailedConnects) {
  // The gateway is away at first: connection attempts fail until it is back on the same port.
  auto options = fake_options();
  options.port = 0;
  auto away = std::make_unique<test::FakeDiscord>(options);
  std::uint16_t port = away->port();
  away.reset();
  fake_->answer("GET", "/api/v8/gateway", {200, R"({"url":"wss://127.0.0.1:)" + std::to_string(port) + "\"}"});
  Client client = build();
  auto running = start(client);
  EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout);  // still trying
  options.port = port;
  test::FakeDiscord back{options};
  ASSERT_TRUE(back.wait_until([&] {
    for (auto& frame : back.received())
      if (frame.op() == 2) return true;
    return false;
  }));
  client.shutdown();
  EXPECT_TRUE(finish(running));
}

}  // namespace
}  // namespace corvane::discord
