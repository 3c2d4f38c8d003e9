// The state folder's session file: the round trip, its mode, a save that never shows a reader a
// half-written file, and every way the file or the folder can be wrong.
#include "discord/session_store.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace corvane::discord {
namespace {

class StateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/corvane-state-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    folder_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
      names.push_back(entry.path().filename());
    return names;
  }

  // What load() found; a failure fails the test.
  static std::optional<SavedSession> loaded(FolderSessionStore& store) {
    auto found = store.load();
    EXPECT_TRUE(found) << found.error();
    return found ? *found : std::nullopt;
  }

  static SavedSession session(std::int64_t sequence) {
    return SavedSession{"s" + std::to_string(sequence), sequence, "wss://gw", ApiVersion::v8,
                        std::chrono::system_clock::time_point{std::chrono::milliseconds{1000}}, {7}};
  }

  std::string folder_;
};

TEST_F(StateFolder, SavesOneFileOfMode0600PerShardAndLoadsItBack) {
  FolderSessionStore store{folder_, 0, 1};
  EXPECT_EQ(store.path(), folder_ + "/gateway-session-0-of-1.json");
  ASSERT_FALSE(loaded(store));  // nothing saved yet
  ASSERT_TRUE(store.save(session(5)));
  EXPECT_EQ(loaded(store), session(5));
  EXPECT_EQ(files(), std::vector<std::string>{"gateway-session-0-of-1.json"});  // no temporary left
  struct stat info{};
  ASSERT_EQ(::stat(store.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  FolderSessionStore other_shard{folder_, 3, 4};
  EXPECT_FALSE(loaded(other_shard));
  ASSERT_TRUE(store.remove());
  ASSERT_TRUE(store.remove());  // gone already
  EXPECT_TRUE(files().empty());
}

TEST_F(StateFolder, AReaderOfTheOldFileNeverSeesTheNewOneHalfWritten) {
  FolderSessionStore store{folder_, 0, 1};
  ASSERT_TRUE(store.save(session(5)));
  const int old = ::open(store.path().c_str(), O_RDONLY);
  ASSERT_GE(old, 0);
  ASSERT_TRUE(store.save(session(6)));
  // A save in place would have emptied or changed what the reader holds.
  char text[512];
  const ssize_t n = ::pread(old, text, sizeof text, 0);
  ::close(old);
  EXPECT_EQ(std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0), encode(session(5)));
  EXPECT_EQ(loaded(store), session(6));
}

TEST_F(StateFolder, WrongFilesAndFoldersAreErrorsNamingThePlace) {
  FolderSessionStore store{folder_, 0, 1};
  std::ofstream(store.path()) << "{\"format\":1,\"session_id\":\"s\"";  // cut short
  auto corrupt = store.load();
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().rfind(store.path() + ": not JSON", 0), 0u) << corrupt.error();

  // What is not a regular file is refused at once: a FIFO with no writer would block the read
  // (and, without O_NONBLOCK, the open) for good.
  std::filesystem::remove(store.path());
  std::filesystem::create_directory(store.path());
  auto folder = store.load();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), store.path() + ": not a regular file");
  std::filesystem::remove(store.path());
  ASSERT_EQ(::mkfifo(store.path().c_str(), 0600), 0);
  auto fifo = store.load();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), store.path() + ": not a regular file");
  std::filesystem::remove(store.path());

  // A folder that is a file (root may write anywhere else).
  const std::string file = folder_ + "/plain";
  std::ofstream(file) << "x";
  FolderSessionStore nowhere{file, 0, 1};
  auto unsaved = nowhere.save(session(1));
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error(), "create a file in " + file + ": Not a directory");
  EXPECT_FALSE(nowhere.load());
}

}  // namespace
}  // namespace corvane::discord
