#include "velmora/paths/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace velmora::paths {
namespace {
namespace fs = std::filesystem;

// A private home below a fresh temporary folder; the environment points every XDG base into it.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env_.home = (root_ / "home").string();
    env_.runtime_dir = (root_ / "run").string();
    auto f = project_dirs(env_);
    ASSERT_TRUE(f.has_value());
    folders_ = *f;
  }
  void TearDown() override { fs::remove_all(root_); }

  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  fs::path root_;
  Environment env_;
  DataFolders folders_;
};

TEST_F(PathsTest, FoldersFollowTheXdgBasesAndTheirHomeDefaults) {
  const fs::path home = *env_.home;
  EXPECT_EQ(folders_, (DataFolders{home / ".config/velmora", home / ".local/state/velmora", home / ".cache/velmora",
                                   root_ / "run/velmora"}));
  Environment xdg{std::nullopt, "/x/config", "/x/state", "/x/cache", std::nullopt};
  EXPECT_EQ(project_dirs(xdg).value(),
            (DataFolders{"/x/config/velmora", "/x/state/velmora", "/x/cache/velmora", "/x/state/velmora.run"}));
  // Relative values are not bases: with them and no HOME there is nowhere private to go.
  Environment relative{std::nullopt, "config", "state", "cache", "run"};
  auto none = project_dirs(relative);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, PathsErrc::NoHome);
  EXPECT_NE(none.error().message().find("Set HOME"), std::string::npos);
  EXPECT_EQ(settings_file(folders_), folders_.config / "settings.json");
  EXPECT_EQ(log_file(folders_), folders_.state / "velmora.log");
  EXPECT_EQ(panic_log_file(folders_), folders_.state / "panic.log");
}

TEST_F(PathsTest, AccountFoldersNeedASafeId) {
  auto ok = account_dir(folders_, "12");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->state, folders_.state / "accounts/12");
  EXPECT_EQ(ok->cache, folders_.cache / "accounts/12");
  for (std::string_view bad : {"01", "1a", "", "../1", "0"}) {
    auto r = account_dir(folders_, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "account id is not a safe folder name");
  }
}

TEST_F(PathsTest, CreatedFoldersArePrivate) {
  fs::create_directories(folders_.config);
  ::chmod(folders_.config.c_str(), 0755);
  ASSERT_TRUE(create_data_folders(folders_).has_value());
  for (const auto& dir : {folders_.config, folders_.state, folders_.cache}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_FALSE(fs::exists(folders_.run));
}

TEST_F(PathsTest, AFreshMachineMovesNothing) {
  ASSERT_TRUE(migrate_legacy_folders(folders_, env_).has_value());
  ASSERT_TRUE(prepare_account_files(folders_, {}).has_value());
  EXPECT_FALSE(fs::exists(folders_.config));
  EXPECT_FALSE(fs::exists(folders_.state / "accounts"));
}

TEST_F(PathsTest, FormerFoldersMoveOnlyWhereTheCurrentOneIsAbsent) {
  const auto old = platform_dirs("brellik", env_).value();
  touch(old.config / "settings.json");
  touch(old.state / "session.db");
  touch(folders_.config / "mine.json");
  // A link in place of a former folder is never followed.
  fs::create_directories(root_ / "elsewhere");
  const auto tormadin = platform_dirs("tormadin", env_).value();
  fs::create_directories(tormadin.cache.parent_path());
  fs::create_directory_symlink(root_ / "elsewhere", tormadin.cache);

  ASSERT_TRUE(migrate_legacy_folders(folders_, env_).has_value());
  EXPECT_TRUE(fs::exists(old.config / "settings.json"));
  EXPECT_FALSE(fs::exists(folders_.config / "settings.json"));
  EXPECT_TRUE(fs::exists(folders_.state / "session.db"));
  EXPECT_FALSE(fs::exists(old.state));
  EXPECT_FALSE(fs::exists(folders_.cache));
  EXPECT_TRUE(fs::is_symlink(tormadin.cache));
}

TEST_F(PathsTest, AMoveAcrossFileSystemsIsRefusedAndNothingCopied) {
  char tmpl[] = "/dev/shm/velmora-paths-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const fs::path other = tmpl;
  struct stat a {
  }, b{};
  ::stat(root_.c_str(), &a);
  ::stat(other.c_str(), &b);
  if (a.st_dev == b.st_dev) {
    fs::remove_all(other);
    GTEST_SKIP() << "/dev/shm is on the same file system as /tmp";
  }
  const auto old = platform_dirs("brellik", env_).value();
  touch(old.config / "settings.json");
  // The former config folder sits below /tmp, the current one would be on /dev/shm.
  DataFolders current = folders_;
  current.config = other / "config" / "velmora";
  auto r = migrate_legacy_folders(current, env_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, PathsErrc::CrossDevice);
  EXPECT_NE(r.error().message().find("different file systems"), std::string::npos);
  EXPECT_TRUE(fs::exists(old.config / "settings.json"));
  EXPECT_FALSE(fs::exists(current.config));
  fs::remove_all(other);
}

TEST_F(PathsTest, SingleAccountFilesMoveIntoAccountOne) {
  for (auto name : {"session.db", "session.db-wal", "archive.db", "wallpaper.png"}) touch(folders_.state / name);
  touch(folders_.state / "stickers/a.webp");
  touch(folders_.cache / "media/m.jpg");
  touch(folders_.cache / "avatars/a.jpg");
  std::vector<std::pair<fs::path, fs::path>> key_moves;
  auto r = prepare_account_files(folders_, [&](const fs::path& from, const fs::path& to) {
    // The key moves before the archive does.
    EXPECT_TRUE(fs::exists(from));
    key_moves.emplace_back(from, to);
    return std::expected<void, std::string>{};
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto account = account_dir(folders_, "1").value();
  for (auto name : {"session.db", "session.db-wal", "archive.db", "wallpaper.png", "stickers/a.webp"}) {
    EXPECT_TRUE(fs::exists(account.state / name)) << name;
    EXPECT_FALSE(fs::exists(folders_.state / name)) << name;
  }
  EXPECT_TRUE(fs::exists(account.cache / "media/m.jpg"));
  EXPECT_TRUE(fs::exists(account.cache / "avatars/a.jpg"));
  ASSERT_EQ(key_moves.size(), 1u);
  EXPECT_EQ(key_moves[0].second, account.state / "archive.db");
}

TEST_F(PathsTest, AConflictOrALinkedAccountStopsTheMove) {
  const auto account = account_dir(folders_, "1").value();
  touch(folders_.state / "archive.db-wal");
  touch(folders_.state / "archive.db");
  touch(account.state / "archive.db-wal");
  auto r = prepare_account_files(folders_, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, PathsErrc::AlreadyExists);
  EXPECT_EQ(r.error().message(), folders_.state.string() + " holds a single-account setup, but " +
                                     (account.state / "archive.db-wal").string() +
                                     " already exists. Nothing was moved; move one of them away and start Velmora "
                                     "again");
  EXPECT_TRUE(fs::exists(folders_.state / "archive.db"));

  // With a session database already in account 1, nothing moves at all, folders included.
  touch(account.state / "session.db");
  touch(folders_.cache / "media/m.jpg");
  ASSERT_TRUE(prepare_account_files(folders_, {}).has_value());
  EXPECT_TRUE(fs::exists(folders_.state / "archive.db"));
  EXPECT_TRUE(fs::exists(folders_.cache / "media/m.jpg"));
}

TEST_F(PathsTest, AFailedKeyMoveLeavesTheArchive) {
  touch(folders_.state / "session.db");
  touch(folders_.state / "archive.db");
  auto r = prepare_account_files(folders_, [](const fs::path&, const fs::path&) {
    return std::expected<void, std::string>(std::unexpected("the key store is locked"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Could not move the archive's key to the new account folder, so the archive was left where it is: the key "
            "store is locked");
  const auto account = account_dir(folders_, "1").value();
  EXPECT_TRUE(fs::exists(account.state / "session.db"));
  EXPECT_TRUE(fs::exists(folders_.state / "archive.db"));
}

TEST_F(PathsTest, OnlyCacheFoldersStillMove) {
  touch(folders_.cache / "media/m.jpg");
  touch(folders_.cache / "avatars/a.jpg");
  ASSERT_TRUE(prepare_account_files(folders_, {}).has_value());
  const auto account = account_dir(folders_, "1").value();
  EXPECT_TRUE(fs::exists(account.cache / "media/m.jpg"));
  EXPECT_TRUE(fs::exists(account.cache / "avatars/a.jpg"));
}

}  // namespace
}  // namespace velmora::paths
