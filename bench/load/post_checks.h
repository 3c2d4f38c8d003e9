// The checks of what a round's posts carried: every record's image once, with its link, in the
// multipart form the bot speaks.
#pragma once

#include "round_result.h"
#include "support/fake_discord.h"

#include <functional>
#include <string>
#include <vector>

namespace corvane::bench {

// How strictly a post's form is read. Corvane names its file parts "N" (API v8) or "files[N]"
// (v10); the v10 form of the reference also lists each file in the payload's "attachments", by
// the index in its part's name.
enum class PostForm { either_version, v10_attachments };

// One post of one image per record of each artwork of `m`, each with its link as the content,
// each once.
void check_posts(const test::FakeDiscord& discord, const std::string& posts_target, const Message& m,
                 const std::function<std::vector<std::string>(long)>& record_keys, PostForm form,
                 RoundResult& result);

// One message of `pages` files per link, each file an image, each message once (by its nonce).
void check_album_posts(const test::FakeDiscord& discord, const std::string& posts_target, const Message& m,
                       unsigned pages, RoundResult& result);

}  // namespace corvane::bench
