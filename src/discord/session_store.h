// Where the saved session of one gateway connection is kept between processes.
#pragma once

#include "discord/saved_session.h"

#include <boost/system/result.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane::discord {

// Load, save and delete the saved session of one gateway connection. The calls block (files,
// later a network store): the client makes them on the blocking pool, one at a time.
// Errors are texts for a warn line, naming the place.
class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // Nothing when no session is saved; an error when one is there but cannot be read or decoded.
  virtual boost::system::result<std::optional<SavedSession>, std::string> load() = 0;
  // Replaces the saved session as a whole: a reader finds the old one or the new one.
  virtual boost::system::result<void, std::string> save(const SavedSession& session) = 0;
  // Nothing is saved afterwards; deleting what is not there succeeds.
  virtual boost::system::result<void, std::string> remove() = 0;
};

// Each shard's store, asked for once per shard at start; null: that shard saves nothing.
using SessionStores = std::function<std::shared_ptr<SessionStore>(ShardId shard)>;

// One small file per connection in a folder: "gateway-session-S-of-N.json" for shard S of N,
// mode 0600. A save writes a temporary file in the same folder, flushes it to the disk and
// renames it over the old one.
class FolderSessionStore final : public SessionStore {
 public:
  FolderSessionStore(std::string folder, unsigned shard, unsigned shard_count);

  const std::string& path() const { return path_; }

  boost::system::result<std::optional<SavedSession>, std::string> load() override;
  boost::system::result<void, std::string> save(const SavedSession& session) override;
  boost::system::result<void, std::string> remove() override;

 private:
  std::string folder_;
  std::string path_;
};

}  // namespace corvane::discord
