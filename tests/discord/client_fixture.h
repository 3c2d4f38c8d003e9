// The client against the fake Discord: a handler that records what it gets, sessions kept in
// memory, and the fixture that builds and starts clients.
#pragma once

#include "discord/client.h"
#include "discord/gateway_session.h"
#include "net_fixture.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace corvane::discord {

// Records every created message; a message reading "block" never finishes its handling, and one
// reading "post" shows typing and posts a file to its channel before it counts as handled. A message
// reading "noise" is none of its business. Interactions are counted, and whether the stop had begun.
class Recorder : public EventHandler {
 public:
  bool wants(const Message& message) const override { return message.content != "noise"; }

  boost::asio::awaitable<void> interaction(Context context, Interaction interaction) override {
    {
      std::lock_guard lock{mutex_};
      interactions_.emplace_back(interaction.id, context.stopping);
    }
    changed_.notify_all();
    co_return;
  }
  std::vector<std::pair<Snowflake, bool>> interactions() {
    std::lock_guard lock{mutex_};
    return interactions_;
  }
  bool wait_for_interactions(std::size_t count) {
    std::unique_lock lock{mutex_};
    return changed_.wait_for(lock, 10s, [&] { return interactions_.size() >= count; });
  }

  boost::asio::awaitable<void> message(Context context, Message message) override {
    bool block = message.content == "block";
    if (message.content == "post") {
      auto typing = co_await context.rest->broadcast_typing(message.channel_id);
      AttachmentFile file{"1.png", "image"};
      CreateMessage payload{"<link>"};
      auto posted = co_await context.rest->send_files(message.channel_id, std::move(file), std::move(payload));
      if (!typing || !posted) message.content = "post failed";
    }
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
  std::vector<std::pair<Snowflake, bool>> interactions_;  // id, and whether it came during the stop
};

// Sessions kept in memory, as a state folder keeps them between processes.
class MemoryStore : public SessionStore {
 public:
  boost::system::result<std::optional<SavedSession>, std::string> load() override {
    std::lock_guard lock{mutex_};
    return saved_;
  }
  boost::system::result<void, std::string> save(const SavedSession& session) override {
    std::lock_guard lock{mutex_};
    saved_ = session;
    return {};
  }
  boost::system::result<void, std::string> remove() override {
    std::lock_guard lock{mutex_};
    saved_.reset();
    return {};
  }
  std::optional<SavedSession> saved() {
    std::lock_guard lock{mutex_};
    return saved_;
  }

 private:
  std::mutex mutex_;
  std::optional<SavedSession> saved_;
};

inline std::string identify_frame(const char* name = "identify.json") {
  std::ifstream in{std::string(CORVANE_SOURCE_DIR) + "/tests/discord/data/" + name};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string message_json(std::string_view id, std::string_view channel, std::string_view content) {
  return boost::json::serialize(boost::json::object{
      {"id", id}, {"channel_id", channel}, {"content", content}, {"author", {{"id", "5"}, {"bot", false}}}});
}

class Gateway : public DiscordNet {
 protected:
  ClientOptions options() const {
    ClientOptions options;
    options.rest = endpoint();
    options.gateway_timeout = 5s;
    options.hello_timeout = 5s;
    options.ready_timeout = 5s;
    options.reconnect_min_pause = 10ms;
    options.reconnect_max_pause = 100ms;
    options.identify_spacing = 20ms;
    options.stop_timeout = 200ms;  // handlings that block for good are cut soon
    return options;
  }

  // Replaces the fake with one built from `change(fake_options())`.
  template <class F>
  void refake(F change) {
    auto options = fake_options();
    change(options);
    fake_.reset();
    fake_ = std::make_unique<test::FakeDiscord>(options);
  }

  // Sends a "post" message and checks the requests its handling made, under `prefix`.
  void expect_post_under(std::string_view prefix, std::size_t handled) {
    fake_->dispatch("MESSAGE_CREATE", message_json("90", "31", "post"));
    ASSERT_TRUE(handler_->wait_for(handled));
    EXPECT_EQ(handler_->messages().back().content, "post");
    std::string channel = std::string(prefix) + "/channels/31";
    EXPECT_EQ(fake_->requests("POST", channel + "/typing").size(), 1u);
    auto posts = fake_->requests("POST", channel + "/messages");
    ASSERT_EQ(posts.size(), 1u);
    std::string part = prefix == "/api/v10" ? R"(name="files[0]"; filename="1.png")" : R"(name="0"; filename="1.png")";
    EXPECT_NE(posts[0].body.find(part), std::string::npos) << posts[0].body;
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

constexpr auto quick_beats = min_heartbeat_interval;  // the shortest the bot accepts

// Polls what the fake does not record, such as the statuses the shards publish.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds bound = 10s) {
  for (const auto until = std::chrono::steady_clock::now() + bound; !ready(); std::this_thread::sleep_for(10ms))
    if (std::chrono::steady_clock::now() >= until) return ready();
  return true;
}

}  // namespace corvane::discord
