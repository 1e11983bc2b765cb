// The program as a user starts it: its exit codes and messages, and the hand-off of a second launch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "velmora/app/single_instance.h"

extern char** environ;

namespace velmora::app {
namespace {
namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string out, err;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-program-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env_ = {"HOME=" + (root_ / "home").string(), "XDG_RUNTIME_DIR=" + (root_ / "run").string(), "PATH=/usr/bin:/bin"};
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // No DISPLAY: a failure report goes to standard error instead of a message box.
  Ran run(std::vector<std::string> args, std::optional<std::vector<std::string>> env = std::nullopt) {
    args.insert(args.begin(), VELMORA_EXE);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto vars = env.value_or(env_);
    for (auto& e : vars) envp.push_back(e.data());
    envp.push_back(nullptr);
    const auto out = root_ / "out", err = root_ / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Ran ran;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) return ran;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ran.out = slurp(out);
    ran.err = slurp(err);
    return ran;
  }

  fs::path root_;
  std::vector<std::string> env_;
};

TEST_F(ProgramTest, TheCommandLineEndsTheProcessWithItsCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string_view out, err;  // expected to appear
  };
  const Case cases[] = {
      {{"--help"}, 0, "--start-hidden", ""},
      {{"--bogus"}, 2, "", "--bogus"},
      {{"quit", "extra"}, 2, "", "extra"},
      {{"quit"}, 0, "", ""},
      {{"reload-themes"}, 1, "", "Velmora is not running, so there are no themes to reload.\n"},
      {{"not a number"}, 2, "", "Velmora cannot read a phone number or group invite link from not a number\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.args == std::vector<std::string>{"quit"}) {
      EXPECT_EQ(r.err, "");
    }
  }
  // Nothing of the data folders was touched by any of these.
  EXPECT_FALSE(fs::exists(root_ / "home"));
}

TEST_F(ProgramTest, WithoutAHomeItRefusesToStart) {
  const auto r = run({}, std::vector<std::string>{"PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Velmora could not start.\n\nDetails: Neither HOME nor the XDG base folders"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\nError: "), std::string::npos);
}

TEST_F(ProgramTest, ASecondLaunchIsHandedToTheRunningCopy) {
  // This test process plays the running copy.
  auto primary = single_instance::acquire(
      root_ / "run" / "velmora", [] {}, "show");
  ASSERT_TRUE(std::holds_alternative<single_instance::Primary>(primary));
  auto queue = std::get<single_instance::Primary>(primary).queue;
  struct Case {
    std::vector<std::string> args;
    std::string_view err;
    single_instance::InstanceRequest request;
  };
  const Case cases[] = {
      {{}, "Velmora or Brellik is already running; asked it to show its window\n", single_instance::Show{}},
      {{"--start-hidden"}, "Velmora is already running\n", single_instance::Ping{}},
      {{"--start-hidden", "https://wa.me/491512345678?text=Hi"},
       "Velmora or Brellik is already running; asked it to open the chat\n",
       single_instance::OpenChat{{"491512345678@s.whatsapp.net", "Hi"}}},
      {{"https://chat.whatsapp.com/AbC123"},
       "Velmora or Brellik is already running; asked it to show the group invite\n",
       single_instance::Invite{"AbC123"}},
      {{"quit"}, "", single_instance::Quit{}},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.code, 0) << testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(queue->take_all(), std::vector<single_instance::InstanceRequest>{c.request})
        << testing::PrintToString(c.args);
  }
  EXPECT_FALSE(fs::exists(root_ / "home"));
}

}  // namespace
}  // namespace velmora::app
