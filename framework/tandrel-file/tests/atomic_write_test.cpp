#include "tandrel/file/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "platform/log/testing.h"
#include "tandrel/file/folders.h"
#include "velmora_test/temp_dir.h"

namespace tandrel::file {
namespace {

namespace fs = std::filesystem;
using platform::log::Level;
using platform::log::testing::CapturingLogger;
using platform::log::testing::ScopedLogger;
using velmora_test::TempDir;
constexpr auto read = velmora_test::read_file;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Names in the folder other than the given ones: leftover temporary files show up here.
std::vector<std::string> others(const fs::path& dir, std::initializer_list<std::string_view> expected) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
  }
  return out;
}

TEST(AtomicWrite, TemporaryNamesCarryTheFileNamePidAndACounter) {
  const fs::path a = temp_path_for("/data/settings.json");
  const fs::path b = temp_path_for("/data/settings.json");
  const std::string prefix = ".settings.json." + std::to_string(::getpid()) + ".";
  ASSERT_EQ(a.parent_path(), fs::path("/data"));
  ASSERT_TRUE(a.filename().string().starts_with(prefix)) << a;
  ASSERT_TRUE(a.filename().string().ends_with(".tmp")) << a;
  const auto counter = [&](const fs::path& p) {
    const std::string name = p.filename().string();
    return std::stoull(name.substr(prefix.size(), name.size() - prefix.size() - 4));
  };
  EXPECT_EQ(counter(b), counter(a) + 1);
  EXPECT_EQ(temp_path_for("plain").parent_path(), fs::path());
}

TEST(AtomicWrite, ReplacesTheWholeFileAndCreatesPrivateFolders) {
  TempDir dir;
  const fs::path target = dir / "a" / "b" / "settings.json";
  ASSERT_TRUE(write_atomic(target, bytes("first version, longer")).has_value());
  EXPECT_EQ(read(target), "first version, longer");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  ASSERT_TRUE(write_atomic(target, bytes("second")).has_value());
  EXPECT_EQ(read(target), "second");
  ASSERT_TRUE(write_atomic(target, {}).has_value());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_TRUE(others(dir / "a" / "b", {"settings.json"}).empty());
}

TEST(AtomicWrite, APathWithoutAFolderIsWrittenInTheCurrentOne) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const auto written = write_atomic("plain.json", bytes("{}"));
  fs::current_path(before);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(read(dir / "plain.json"), "{}");
}

TEST(AtomicWrite, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "keep.json";
  ASSERT_TRUE(write_atomic(target, bytes("old")).has_value());

  // The folder of the target is a regular file.
  EXPECT_FALSE(write_atomic(dir / "keep.json" / "inner.json", bytes("x")).has_value());

  // The move cannot replace a folder that holds something.
  fs::create_directories(dir / "busy" / "child");
  EXPECT_FALSE(write_atomic(dir / "busy", bytes("x")).has_value());

  // A leftover temporary file of the very name the next write will use.
  const fs::path probe = temp_path_for(target);
  const std::string name = probe.filename().string();
  const auto dot = name.rfind('.', name.size() - 5);
  const std::uint64_t next = std::stoull(name.substr(dot + 1, name.size() - dot - 5)) + 1;
  const fs::path leftover = dir / (name.substr(0, dot + 1) + std::to_string(next) + ".tmp");
  std::ofstream(leftover) << "stale";
  const auto clash = write_atomic(target, bytes("new"));
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error(), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(leftover));

  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(others(dir.path(), {"keep.json", "busy"}).empty());
}

TEST(AtomicWrite, AWriteThatRunsOutOfRoomKeepsTheOldFile) {
  TempDir dir;
  const fs::path target = dir / "big.json";
  ASSERT_TRUE(write_atomic(target, bytes("small")).has_value());
  // A file size limit makes the write fail as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = write_atomic(target, std::vector<std::uint8_t>(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::errc::file_too_large);
  EXPECT_EQ(read(target), "small");
  EXPECT_TRUE(others(dir.path(), {"big.json"}).empty());
}

TEST(AtomicWrite, WritesOnTheUiThreadAreReportedButStillMade) {
  TempDir dir;
  CapturingLogger sink;
  const ScopedLogger scope(&sink, Level::Trace);
  std::thread([&] { ASSERT_TRUE(write_now(dir / "worker.json", bytes("w")).has_value()); }).join();
  EXPECT_TRUE(sink.take().empty());

  std::thread([&] {
    mark_ui_thread();
    ASSERT_TRUE(write_now(dir / "ui.json", bytes("u")).has_value());
  }).join();
  const auto records = sink.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Error);
  EXPECT_EQ(records[0].target, "tandrel_file");
  EXPECT_EQ(records[0].message, (dir / "ui.json").string() +
                                    " was written on the UI thread, which then waits for the disk; hand it to a "
                                    "tandrel_file::Writer");
  EXPECT_EQ(read(dir / "ui.json"), "u");
}

TEST(Folders, XdgFoldersFollowTheEnvironment) {
  ::setenv("XDG_STATE_HOME", "/srv/state", 1);
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(state_home(), fs::path("/srv/state"));
  EXPECT_EQ(runtime_dir(), fs::path("/run/user/1000"));
  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  ::setenv("HOME", "/home/ana", 1);
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_EQ(state_home(), fs::path("/home/ana/.local/state"));
  EXPECT_EQ(runtime_dir(), std::nullopt);
}

TEST(Folders, DataFoldersFollowTheEnvironment) {
  ::setenv("HOME", "/home/ana", 1);
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(data_home(), fs::path("/srv/data"));
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(data_home(), fs::path("/home/ana/.local/share"));
  struct Row {
    const char* value;  // null: unset
    std::vector<fs::path> dirs;
  };
  const std::vector<fs::path> fallback{"/usr/local/share", "/usr/share"};
  const Row rows[] = {
      {nullptr, fallback},
      {"", fallback},
      {"relative:also/relative", fallback},
      {"/app/share:/usr/share", {"/app/share", "/usr/share"}},
      {"/opt/share::relative:/usr/share/", {"/opt/share", "/usr/share/"}},
  };
  for (const Row& row : rows) {
    if (row.value == nullptr) {
      ::unsetenv("XDG_DATA_DIRS");
    } else {
      ::setenv("XDG_DATA_DIRS", row.value, 1);
    }
    EXPECT_EQ(data_dirs(), row.dirs) << (row.value ? row.value : "(unset)");
  }
  ::unsetenv("XDG_DATA_DIRS");
  ::unsetenv("XDG_DATA_HOME");
}

TEST(Folders, ExistingFoldersKeepTheirModeAndFilesInTheWayFail) {
  TempDir dir;
  fs::create_directories(dir / "open");
  fs::permissions(dir / "open", fs::perms(0755));
  ASSERT_TRUE(create_folders(dir / "open" / "new").has_value());
  EXPECT_EQ(mode_of(dir / "open"), 0755u);
  EXPECT_EQ(mode_of(dir / "open" / "new"), 0700u);
  std::ofstream(dir / "file") << "x";
  const auto blocked = create_folders(dir / "file" / "sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace tandrel::file
