// A first start in a real window: the program makes its private folders and files, draws its first frame,
// and a second launch's "quit" ends it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/gui/testing/xvfb.h"
#include "spawn_program.h"

namespace {
namespace fs = std::filesystem;

using velmora::app::testing::spawn_program;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(WindowStart, AFirstStartDrawsItsWindowAndQuitsWhenAsked) {
  auto x = platform::gui::testing::XvfbServer::start();
  ASSERT_TRUE(x.has_value()) << x.error();
  char tmpl[] = "/tmp/velmora-window-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const std::vector<std::string> env = {"HOME=" + (root / "home").string(),
                                        "XDG_RUNTIME_DIR=" + (root / "run").string(), "DISPLAY=" + (*x)->display(),
                                        "PATH=/usr/bin:/bin",
                                        // The account's worker starts too: it stays on this machine, where nothing
                                        // listens on the discard port.
                                        "VELMORA_CHAT_ENDPOINT=ws://127.0.0.1:9/ws/chat",
                                        // The GL driver is unloaded at exit with allocations of its own still live;
                                        // their stacks then point into no module, so no suppression can name them. The
                                        // program's own leaks are checked by the tests that start it without a window.
                                        "ASAN_OPTIONS=detect_leaks=0"};
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t app = spawn_program({VELMORA_EXE}, env, -1, pipe_fds[1]);
  ::close(pipe_fds[1]);
  ASSERT_GT(app, 0);
  // Reads the program's log from its standard error until the first frame is reported.
  std::string log;
  char buf[4096];
  ssize_t n = 0;
  while (log.find("first frame drawn") == std::string::npos && (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) {
    log.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(log.find("first frame drawn"), std::string::npos) << log;

  const fs::path config = root / "home/.config/velmora", state = root / "home/.local/state/velmora";
  EXPECT_EQ(mode_of(config), 0700u);
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(root / "home/.cache/velmora"), 0700u);
  EXPECT_EQ(mode_of(state / "accounts/1"), 0700u);
  EXPECT_EQ(mode_of(state / "accounts/1/settings.json"), 0600u);
  EXPECT_EQ(mode_of(state / "velmora.log"), 0600u);

  const pid_t quit = spawn_program({VELMORA_EXE, "quit"}, env, -1, -1);
  ASSERT_GT(quit, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(quit, &status, 0), quit);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) log.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  ASSERT_EQ(::waitpid(app, &status, 0), app);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  // The roster was written back on the way (through the background writer, flushed at exit).
  EXPECT_EQ(mode_of(config / "accounts.json"), 0600u);
  fs::remove_all(root);
}

}  // namespace
