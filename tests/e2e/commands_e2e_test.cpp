// The message command and the slash command, against the real binary: registration after READY,
// the deferred answer before anything else, the ".p" road posting follow-ups, the answer's edit,
// the time limit; and without CORVANE_COMMANDS, no request of theirs at all.
#include "artwork_pages.h"
#include "corvane_process.h"
#include "private_network.h"
#include "support/child_process.h"
#include "support/fake_discord.h"
#include "support/http_server.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

// The call runs during static initialisation, so the private network is registered before any test
// starts. GoogleTest owns the environment and deletes it; nothing here may. The pointer exists
// only to make the call happen.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork(service_hosts()));

// Compared byte for byte with the body of the PUT, so key order and spacing count. The two
// literals join in mid-sentence, after "images of pixiv ".
const std::string wanted_commands =
    R"([{"type":3,"name":"Repost pixiv images"},{"type":1,"name":"pixiv","description":"Repost the images of pixiv )"
    R"(artwork links","options":[{"type":3,"name":"links","description":"One or more pixiv artwork links","required":true}]}])";

// A message command on message 78 of channel 66, which holds `content`.
std::string message_command(const std::string& id, const std::string& content) {
  // The id also makes the token, which lets a test work out each path: 8801 gives
  // /interactions/8801/tok-8801/callback and /webhooks/1/tok-8801. The four closing braces end
  // messages, resolved, data and the interaction itself.
  return R"({"type":2,"id":")" + id + R"(","application_id":"1","channel_id":"66","token":"tok-)" + id +
         R"(","app_permissions":"8192","data":{"id":"5001","type":3,"name":"Repost pixiv images","target_id":"78",)"
         R"("resolved":{"messages":{"78":)" + message_json("78", "66", content) + "}}}}";
}

// The slash command /pixiv in channel 66 with `links`.
std::string slash_command(const std::string& id, const std::string& links) {
  // The links go in without JSON escaping, so they must hold no quote or backslash.
  return R"({"type":2,"id":")" + id + R"(","application_id":"1","channel_id":"66","token":"tok-)" + id +
         R"(","app_permissions":"0","data":{"id":"5002","type":1,"name":"pixiv","options":[{"type":3,"name":"links",)"
         R"("value":")" + links + R"("}]}})";
}

// Each test gets its own fake Discord, artwork site and image host, and starts its bots itself. A
// bot is a local of the test body, so it is gone before the fixture's servers are.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test has to check for the
    // network or for null servers.
    if (!PrivateNetwork::problem.empty()) GTEST_SKIP() << "no private network namespace: " << PrivateNetwork::problem;
    pki_ = service_hosts_pki();
    discord_ = fake_discord_on_real_hosts(discord_address, pki_);
    const TlsFiles tls{pki_.cert_file, pki_.key_file};
    site_ = std::make_unique<HttpServer>([this](const RecordedRequest& r) { return page(r); }, tls, site_address, 443);
    images_ = std::make_unique<HttpServer>(
        [](const RecordedRequest& r) {
          // Sends nothing and then stays silent, so a download of this image cannot finish. The
          // time limit test depends on it.
          if (r.target == "/slow.png") return Reply{{}, {}, Reply::Then::go_silent};
          return respond(200, "image " + r.target);
        },
        tls, image_address, 443);
  }

  // The default turns the commands on. Passing {} is not the default: it is an empty list, which
  // starts the bot without the setting.
  std::unique_ptr<ChildProcess> start_bot(std::vector<std::string> env = {"CORVANE_COMMANDS=1"}) {
    return start_corvane(pki_, "tok3n", std::move(env));
  }

  // Runs for the site's requests while the test body goes on, hence the lock around first_page. A
  // page not named here has no illustrations in its data.
  Reply page(const RecordedRequest& r) {
    {
      std::lock_guard lock{mutex_};
      // Only the first request sets the time, so later pages cannot move it past the moment the
      // test compares with.
      if (!first_page) first_page = std::chrono::steady_clock::now();
    }
    if (r.target == "/artworks/102580488") return respond(200, fixture("small.html"), {{"content-type", "text/html; charset=UTF-8"}});
    // Two records from one link. The page lists "9" before "10", yet the tests expect 10.png to be
    // posted first, which is the order of the keys compared as text.
    if (r.target == "/en/artworks/3")
      return respond(200, page_with(R"({"illust":{"9":)" + record_json("90", "https://img.example.net/9.png") +
                                    R"(,"10":)" + record_json("100", "https://img.example.net/10.png") + "}}"));
    // The only record's image is the one the image host never delivers.
    if (r.target == "/artworks/8")
      return respond(200, page_with(R"({"illust":{"8":)" + record_json("8", "https://img.example.net/slow.png") + "}}"));
    return respond(200, page_with("{}"));
  }

  static bool logged(ChildProcess& bot, const std::string& text) {
    // Looks at standard output only, and gives false if the text has not come within 20 s.
    return bot.wait_for([&](const std::string& out, const std::string&) { return out.find(text) != std::string::npos; }, 20s);
  }

  // The targets of the REST requests, but the gateway's, as "METHOD target".
  std::vector<std::string> requests() const {
    std::vector<std::string> seen;
    // The gateway lookup belongs to logging in, so it is left out and the expected lists hold just
    // what the commands or the ".p" message cause.
    for (const auto& r : discord_->requests())
      if (!r.target.ends_with("/gateway")) seen.push_back(r.method + " " + r.target);
    return seen;
  }

  // Waits for the edit of interaction `id`'s original response; its body.
  std::string answer_of(const std::string& id) {
    const std::string target = "/api/v8/webhooks/1/tok-" + id + "/messages/@original";
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a timeout the function returns "", so the caller's comparison fails as well.
    EXPECT_TRUE(discord_->wait_until([&] { return !discord_->requests("PATCH", target).empty(); }, 20s));
    const auto edits = discord_->requests("PATCH", target);
    // The first edit counts; a later one would not show here, only in a check of the whole request
    // list.
    return edits.empty() ? std::string{} : edits.front().body;
  }

  // The follow-ups of interaction `id` are the posts of "<link>" with "<file>": checked byte for
  // byte against the ".p" post's payload, less its nonce.
  void expect_followups(const std::string& id, const std::vector<std::pair<std::string, std::string>>& posts) {
    // Reads the requests once, without waiting. Call it after answer_of: the edit is the last
    // request of a handling, so the follow-ups are in by then.
    const auto followups = discord_->requests("POST", "/api/v8/webhooks/1/tok-" + id);
    // Guards the indexing below. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    ASSERT_EQ(followups.size(), posts.size());
    for (std::size_t i = 0; i < posts.size(); ++i) {
      // The pair holds the file first and the link second, the reverse of how a post reads.
      const auto& [file, link] = posts[i];
      EXPECT_NE(followups[i].body.find(R"(Content-Disposition: form-data; name="0"; filename=")" + file + '"'),
                std::string::npos) << followups[i].body;
      // The content is followed directly by "tts", so a nonce between the two would fail the
      // match.
      EXPECT_NE(followups[i].body.find(R"({"allowed_mentions":{"parse":[]},"content":"<)" + link + R"(>","tts":false})"),
                std::string::npos) << followups[i].body;
    }
  }

  TestPki pki_;
  mutable std::mutex mutex_;
  // Empty until the site gets its first request; guarded by mutex_.
  std::optional<std::chrono::steady_clock::time_point> first_page;
  std::unique_ptr<FakeDiscord> discord_;
  // Declared after the mutex and the time that page() uses, so the site is destroyed before them
  // and its handler cannot touch dead members.
  std::unique_ptr<HttpServer> site_, images_;
};

TEST_F(Commands, TheMessageCommandAnswersAtOnceThenPostsFollowUpsAndASummary) {
  auto bot = start_bot();
  ASSERT_TRUE(identified(*discord_)) << bot->err();
  // Waiting for this line puts the GET and PUT ahead of the interaction's requests, so the list
  // below has one fixed order.
  ASSERT_TRUE(logged(*bot, "INFO  [corvane] Registered the commands \"Repost pixiv images\" and /pixiv\n")) << bot->out();
  discord_->dispatch("INTERACTION_CREATE",
                     message_command("8801", "look https://www.pixiv.net/artworks/102580488 and https://www.pixiv.net/en/artworks/3"));
  // Artwork 102580488 gives one image and artwork 3 gives two: 3 images from 2 links.
  EXPECT_EQ(answer_of("8801"), R"({"allowed_mentions":{"parse":[]},"content":"3 images from 2 links"})");

  // The GET finds no commands, so the PUT follows. Then come the deferred answer, the edit that
  // takes the previews off message 78, one follow-up for each image, and the summary.
  const std::vector<std::string> expected = {
      "GET /api/v8/applications/1/commands",
      "PUT /api/v8/applications/1/commands",
      "POST /api/v8/interactions/8801/tok-8801/callback",
      "PATCH /api/v8/channels/66/messages/78",
      "POST /api/v8/webhooks/1/tok-8801",
      "POST /api/v8/webhooks/1/tok-8801",
      "POST /api/v8/webhooks/1/tok-8801",
      "PATCH /api/v8/webhooks/1/tok-8801/messages/@original",
  };
  EXPECT_EQ(requests(), expected);
  EXPECT_EQ(discord_->requests("PUT", "/api/v8/applications/1/commands").at(0).body, wanted_commands);
  // at(0) throws when the request is absent, which GoogleTest reports as a failure instead of
  // reading past the end.
  const auto callback = discord_->requests("POST", "/api/v8/interactions/8801/tok-8801/callback").at(0);
  EXPECT_EQ(callback.body, R"({"type":5})");
  EXPECT_EQ(discord_->requests("PATCH", "/api/v8/channels/66/messages/78").at(0).body, R"({"flags":4})");
  expect_followups("8801", {{"102580488.png", "https://www.pixiv.net/artworks/102580488"},
                            {"10.png", "https://www.pixiv.net/en/artworks/3"},
                            {"9.png", "https://www.pixiv.net/en/artworks/3"}});
  // The deferred answer had arrived before the first page was asked for.
  std::lock_guard lock{mutex_};
  // The optional must hold a time before it is dereferenced below.
  ASSERT_TRUE(first_page);
  EXPECT_LT(callback.at, *first_page);
  EXPECT_EQ(bot->err(), "");
}

TEST_F(Commands, TheSlashCommandTakesItsLinksOptionAndAnEmptyOneGetsTheWarnText) {
  // "true" turns the commands on just as "1" does.
  auto bot = start_bot({"CORVANE_COMMANDS=true"});
  ASSERT_TRUE(identified(*discord_)) << bot->err();
  discord_->dispatch("INTERACTION_CREATE",
                     slash_command("8802", "https://www.pixiv.net/artworks/102580488 https://www.pixiv.net/en/artworks/3"));
  EXPECT_EQ(answer_of("8802"), R"({"allowed_mentions":{"parse":[]},"content":"3 images from 2 links"})");
  expect_followups("8802", {{"102580488.png", "https://www.pixiv.net/artworks/102580488"},
                            {"10.png", "https://www.pixiv.net/en/artworks/3"},
                            {"9.png", "https://www.pixiv.net/en/artworks/3"}});
  // A slash command has no message whose previews could go.
  EXPECT_TRUE(discord_->requests("PATCH", "/api/v8/channels/66/messages/78").empty());

  // Counted before the next command, so an equal count afterwards shows that the example.com link
  // led to no page request.
  const auto pages = site_->requests().size();
  discord_->dispatch("INTERACTION_CREATE", message_command("8803", "no links here, https://example.com/artworks/1"));
  EXPECT_EQ(answer_of("8803"), R"({"allowed_mentions":{"parse":[]},"content":"No pixiv artwork links found."})");
  // The deferred answer is sent even when there are no links; the warn text then arrives as its
  // edit.
  EXPECT_EQ(discord_->requests("POST", "/api/v8/interactions/8803/tok-8803/callback").size(), 1u);
  EXPECT_TRUE(discord_->requests("POST", "/api/v8/webhooks/1/tok-8803").empty());
  EXPECT_EQ(site_->requests().size(), pages);
  EXPECT_EQ(bot->err(), "");
}

TEST_F(Commands, ARefusedDeferredAnswerEndsTheHandlingBeforeAnyPageRequest) {
  auto bot = start_bot();
  ASSERT_TRUE(identified(*discord_)) << bot->err();
  // Set before the interaction is dispatched, so the callback cannot get the usual reply first.
  discord_->answer("POST", "/api/v8/interactions/8804/tok-8804/callback",
                   {404, R"({"code":10062,"message":"Unknown interaction"})", {}});
  discord_->dispatch("INTERACTION_CREATE", slash_command("8804", "https://www.pixiv.net/artworks/102580488"));
  // The error line marks the end of the handling, so the checks below that nothing was requested
  // are made after it, not while it may still go on.
  ASSERT_TRUE(bot->wait_for([](const std::string&, const std::string& err) { return !err.empty(); }, 20s));
  EXPECT_EQ(bot->err(), "corvane: stopped handling message 8804 in channel 66 while answering the command: Unknown interaction\n");
  EXPECT_TRUE(site_->requests().empty());
  EXPECT_TRUE(discord_->requests("POST", "/api/v8/webhooks/1/tok-8804").empty());
}

TEST_F(Commands, AHandlingPastItsTimeEndsEarlyAndSaysSo) {
  // The short limit lets the handling run out of time well within the 20 s that answer_of waits.
  auto bot = start_bot({"CORVANE_COMMANDS=1", "CORVANE_COMMAND_TIMEOUT=2"});
  ASSERT_TRUE(identified(*discord_)) << bot->err();
  // The image never comes.
  discord_->dispatch("INTERACTION_CREATE", slash_command("8805", "https://www.pixiv.net/artworks/8"));
  EXPECT_EQ(answer_of("8805"), R"({"allowed_mentions":{"parse":[]},"content":"Stopped: the time to answer ran out."})");
  // The line on standard error may come after the edit, so it needs a wait of its own.
  ASSERT_TRUE(bot->wait_for([](const std::string&, const std::string& err) { return !err.empty(); }, 20s));
  EXPECT_EQ(bot->err(),
            "corvane: stopped handling message 8805 in channel 66 while handling the command: its time ran out (an "
            "interaction's token lasts 15 minutes)\n");
  EXPECT_TRUE(discord_->requests("POST", "/api/v8/webhooks/1/tok-8805").empty());
}

TEST_F(Commands, ASecondStartFindsTheCommandsInPlaceAndARefusalOnlyWarns) {
  {
    // The block ends the first bot before the second starts, while the fake Discord lives on and
    // keeps the commands it was given.
    auto first = start_bot();
    ASSERT_TRUE(logged(*first, "Registered the commands")) << first->out();
  }
  auto second = start_bot();
  ASSERT_TRUE(logged(*second, "INFO  [corvane] The commands \"Repost pixiv images\" and /pixiv are registered already\n"))
      << second->out();
  // Each start asks for the list, but only the first, which found it empty, writes it: two GETs
  // and one PUT.
  EXPECT_EQ(discord_->requests("GET", "/api/v8/applications/1/commands").size(), 2u);
  EXPECT_EQ(discord_->requests("PUT", "/api/v8/applications/1/commands").size(), 1u);

  // Discord refuses the overwrite: a warn line, and ".p" goes on.
  discord_->answer("GET", "/api/v8/applications/1/commands", {200, "[]", {}});
  // The empty list set above makes the third bot try the overwrite; with the commands in place it
  // would send no PUT to refuse.
  discord_->answer("PUT", "/api/v8/applications/1/commands", {403, R"({"code":50001,"message":"Missing Access"})", {}});
  // The second bot must be gone before the message below, or two bots could handle it.
  second.reset();
  auto third = start_bot();
  ASSERT_TRUE(logged(*third, "WARN  [corvane] Could not register the commands: Missing Access\n")) << third->out();
  discord_->dispatch("MESSAGE_CREATE", message_json("79", "66", ".p https://www.pixiv.net/artworks/102580488"));
  EXPECT_TRUE(logged(*third, "Sent 102580488\n")) << third->out();
}

TEST_F(Commands, WithoutTheSettingNoCommandRequestIsMade) {
  auto bot = start_bot({});
  ASSERT_TRUE(identified(*discord_)) << bot->err();
  // A command Discord still sends (registered by an earlier run) is not answered.
  discord_->dispatch("INTERACTION_CREATE", slash_command("8806", "https://www.pixiv.net/artworks/102580488"));
  // Sent after the interaction, so once this message is handled the bot has had the chance to act
  // on the interaction too.
  discord_->dispatch("MESSAGE_CREATE", message_json("79", "66", ".p https://www.pixiv.net/artworks/102580488"));
  ASSERT_TRUE(logged(*bot, "Sent 102580488\n")) << bot->out();
  // The log line may appear before the fake has recorded the last edit, so wait for all four
  // requests.
  ASSERT_TRUE(discord_->wait_until([&] { return requests().size() >= 4; }, 20s));
  // Today's traffic exactly: the ".p" message's requests and nothing else. The typing indicator
  // and the first edit start together, so either may reach Discord first.
  auto got = requests();
  // Only the first two are sorted, as the order of the others is part of the check. "PATCH" sorts
  // before "POST". The size test keeps begin() + 2 inside the vector.
  if (got.size() >= 2) std::sort(got.begin(), got.begin() + 2);
  const std::vector<std::string> expected = {
      "PATCH /api/v8/channels/66/messages/79", "POST /api/v8/channels/66/typing",
      "POST /api/v8/channels/66/messages", "PATCH /api/v8/channels/66/messages/79"};
  EXPECT_EQ(got, expected);
  // Both events name the same artwork, so a handled interaction would have made this 2.
  EXPECT_EQ(site_->requests().size(), 1u);
}

}  // namespace
}  // namespace corvane::test
