// The client's saved sessions and its stop, against the fake Discord: what is kept, how often it
// is saved, which saved session is tried, and the commands that come during a stop.
#include "client_fixture.h"

namespace corvane::discord {
namespace {

// Clients whose shard saves into one store kept in memory.
class SavedSessions : public Gateway {
 protected:
  ClientOptions options_with_store() const {
    auto opts = options();
    opts.sessions = [store = store_](ShardId) { return store; };
    return opts;
  }
  Client build_with(const ClientOptions& opts) {
    auto built = run(Client::build("t", handler_, opts));
    if (!built) throw std::runtime_error(built.error().description);
    return std::move(*built);
  }

  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
};

// A quiet session (heartbeats, no messages) is saved again each refresh, so that a crash after
// minutes of silence still leaves a session young enough to resume.
TEST_F(SavedSessions, AQuietSessionsSavedTimeAdvancesWhileItIsAlive) {
  fake_->heartbeat_interval(quick_beats);
  auto opts = options_with_store();
  opts.save_refresh = 300ms;
  Client client = build_with(opts);
  auto running = start(client);
  ASSERT_TRUE(eventually([&] { return store_->saved().has_value(); }));
  const auto first = store_->saved()->saved_at;
  EXPECT_TRUE(eventually([&] { return store_->saved()->saved_at >= first + 300ms; }, 5s));
  EXPECT_EQ(store_->saved()->session_id, "fake-session-1");
  EXPECT_TRUE(handler_->messages().empty());
  client.shutdown();
  EXPECT_TRUE(finish(running));
}

// Only what the handler acts on is kept: one long handling pins the mark, and the traffic after it
// does not go into the saved session.
TEST_F(SavedSessions, TheLedgerKeepsOnlyWhatTheHandlerWants) {
  Client client = build_with(options_with_store());
  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  fake_->dispatch("MESSAGE_CREATE", message_json("10", "1", "block"));  // 2: pins the mark
  for (int i = 0; i < 20; ++i) fake_->dispatch("MESSAGE_CREATE", message_json(std::to_string(100 + i), "1", "noise"));
  fake_->dispatch("MESSAGE_CREATE", message_json("11", "1", "quick"));
  ASSERT_TRUE(handler_->wait_for(2));
  client.shutdown();
  EXPECT_TRUE(finish(running));
  const auto saved = store_->saved();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->sequence, 1);
  EXPECT_EQ(saved->handled, std::vector<Snowflake>{11});
  EXPECT_EQ(handler_->messages().size(), 2u);  // the noise was never handed on
}

// A session saved longer ago than Discord keeps one is not tried: a fresh identify, no RESUME.
TEST_F(SavedSessions, ASavedSessionOlderThanTheResumableWindowIsNotResumed) {
  ASSERT_TRUE(store_->save(SavedSession{"old", 9, "", ApiVersion::v8,
                                        std::chrono::system_clock::now() - resumable_for - 10s, {}}));
  Client client = build_with(options_with_store());
  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  EXPECT_TRUE(frames(1, 6).empty());
  client.shutdown();
  EXPECT_TRUE(finish(running));
}

// A command that comes while the process stops is handed on, marked so, to be told to try again.
TEST_F(SavedSessions, ACommandDuringTheStopIsHandedOnMarkedStopping) {
  auto opts = options();
  opts.stop_timeout = 2s;  // the blocked handling keeps the stop going meanwhile
  Client client = build_with(opts);
  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  const std::string command = R"({"type":2,"id":"8802","application_id":"1","channel_id":"66","token":"tok",)"
                              R"("data":{"type":1,"name":"pixiv"}})";
  fake_->dispatch("INTERACTION_CREATE", command);
  ASSERT_TRUE(handler_->wait_for_interactions(1));
  fake_->dispatch("MESSAGE_CREATE", message_json("10", "1", "block"));
  ASSERT_TRUE(handler_->wait_for(1));
  client.shutdown();
  std::string later = command;
  later.replace(later.find("8802"), 4, "8803");
  fake_->dispatch("INTERACTION_CREATE", later);
  ASSERT_TRUE(handler_->wait_for_interactions(2));
  EXPECT_TRUE(finish(running));
  EXPECT_EQ(handler_->interactions(), (std::vector<std::pair<Snowflake, bool>>{{8802, false}, {8803, true}}));
}

}  // namespace
}  // namespace corvane::discord
