// A save killed at any moment leaves the old or the new file, never a torn one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "velmora/settings/settings.h"

namespace velmora::settings {
namespace {
namespace fs = std::filesystem;

Settings variant(int n) {
  Settings s;
  s.giphy_key = std::string(200000, static_cast<char>('a' + n));  // large enough that a write takes a while
  s.zoom = static_cast<float>(n + 1);
  return s;
}

TEST(SettingsKill, AKilledSaveLeavesTheOldOrTheNewFile) {
  char tmpl[] = "/tmp/velmora-kill-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path path = dir / "settings.json";
  const std::string a = variant(0).write_json().value(), b = variant(1).write_json().value();
  ASSERT_TRUE(save_now(variant(0), path));
  for (int round = 0; round < 20; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (int i = 0;; ++i) {
        if (!save_now(variant(i % 2), path)) ::_exit(3);
        // Reports each finished save; the parent kills during one of the following ones.
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    for (int seen = 0; seen < 1 + round % 3; ++seen) ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ::close(ready[0]);
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(text.str() == a || text.str() == b) << "round " << round << ": " << text.str().size() << " bytes";
    auto loaded = load(path);
    EXPECT_FALSE(loaded.notice) << round;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::settings
