// The client's saved sessions and its stop, against the fake Discord: what is kept, how often it
// is saved, which saved session is tried, and the commands that come during a stop.
#include "client_fixture.h"

namespace corvane::discord {
namespace {

// A quiet session (heartbeats, no messages) is saved again each refresh, so that a crash after
// minutes of silence still leaves a session young enough to resume.
TEST_F(Gateway, AQuietSessionsSavedTimeAdvancesWhileItIsAlive) {
  fake_->heartbeat_interval(quick_beats);
  auto store = std::make_shared<MemoryStore>();
  auto opts = options();
  opts.sessions = [store](ShardId) { return store; };
  opts.save_refresh = 300ms;
  auto built = run(Client::build("t", handler_, opts));
  ASSERT_TRUE(built);
  auto running = start(*built);
  ASSERT_TRUE(eventually([&] { return store->saved().has_value(); }));
  const auto first = store->saved()->saved_at;
  EXPECT_TRUE(eventually([&] { return store->saved()->saved_at >= first + 300ms; }, 5s));
  EXPECT_EQ(store->saved()->session_id, "fake-session-1");
  EXPECT_TRUE(handler_->messages().empty());
  built->shutdown();
  EXPECT_TRUE(finish(running));
}

// Only what the handler acts on is kept: one long handling pins the mark, and the traffic after it
// does not go into the saved session.
TEST_F(Gateway, TheLedgerKeepsOnlyWhatTheHandlerWants) {
  auto store = std::make_shared<MemoryStore>();
  auto opts = options();
  opts.sessions = [store](ShardId) { return store; };
  auto built = run(Client::build("t", handler_, opts));
  ASSERT_TRUE(built);
  auto running = start(*built);
  ASSERT_TRUE(wait_frame(1, 2));
  fake_->dispatch("MESSAGE_CREATE", message_json("10", "1", "block"));  // 2: pins the mark
  for (int i = 0; i < 20; ++i) fake_->dispatch("MESSAGE_CREATE", message_json(std::to_string(100 + i), "1", "noise"));
  fake_->dispatch("MESSAGE_CREATE", message_json("11", "1", "quick"));
  ASSERT_TRUE(handler_->wait_for(2));
  built->shutdown();
  EXPECT_TRUE(finish(running));
  const auto saved = store->saved();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->sequence, 1);
  EXPECT_EQ(saved->handled, std::vector<Snowflake>{11});
  EXPECT_EQ(handler_->messages().size(), 2u);  // the noise was never handed on
}

// A session saved longer ago than Discord keeps one is not tried: a fresh identify, no RESUME.
TEST_F(Gateway, ASavedSessionOlderThanTheResumableWindowIsNotResumed) {
  auto store = std::make_shared<MemoryStore>();
  ASSERT_TRUE(store->save(SavedSession{"old", 9, "", ApiVersion::v8,
                                       std::chrono::system_clock::now() - resumable_for - 10s, {}}));
  auto opts = options();
  opts.sessions = [store](ShardId) { return store; };
  auto built = run(Client::build("t", handler_, opts));
  ASSERT_TRUE(built);
  auto running = start(*built);
  ASSERT_TRUE(wait_frame(1, 2));
  EXPECT_TRUE(frames(1, 6).empty());
  built->shutdown();
  EXPECT_TRUE(finish(running));
}

// A command that comes while the process stops is handed on, marked so, to be told to try again.
TEST_F(Gateway, ACommandDuringTheStopIsHandedOnMarkedStopping) {
  auto opts = options();
  opts.stop_timeout = 2s;  // the blocked handling keeps the stop going meanwhile
  auto built = run(Client::build("t", handler_, opts));
  ASSERT_TRUE(built);
  auto running = start(*built);
  ASSERT_TRUE(wait_frame(1, 2));
  const std::string command = R"({"type":2,"id":"8802","application_id":"1","channel_id":"66","token":"tok",)"
                              R"("data":{"type":1,"name":"pixiv"}})";
  fake_->dispatch("INTERACTION_CREATE", command);
  ASSERT_TRUE(handler_->wait_for_interactions(1));
  fake_->dispatch("MESSAGE_CREATE", message_json("10", "1", "block"));
  ASSERT_TRUE(handler_->wait_for(1));
  built->shutdown();
  std::string later = command;
  later.replace(later.find("8802"), 4, "8803");
  fake_->dispatch("INTERACTION_CREATE", later);
  ASSERT_TRUE(handler_->wait_for_interactions(2));
  EXPECT_TRUE(finish(running));
  EXPECT_EQ(handler_->interactions(), (std::vector<std::pair<Snowflake, bool>>{{8802, false}, {8803, true}}));
}

}  // namespace
}  // namespace corvane::discord
