#include "velmora/app/cli.h"

#include <gtest/gtest.h>

namespace velmora::app {
namespace {

TEST(CommandLine, ReadsFlagsTargetAndSubcommands) {
  using Sub = Cli::Subcommand;
  struct Case {
    std::vector<std::string> args;
    Cli cli;
  };
  const Case cases[] = {
      {{}, {}},
      {{"-v"}, {true, false, {}, {}, {}}},
      {{"--verbose"}, {true, false, {}, {}, {}}},
      {{"--start-hidden"}, {false, true, {}, {}, {}}},
      {{"--demo-size", "800x600"}, {false, false, "800x600", {}, {}}},
      {{"--demo-size", "anything"}, {false, false, "anything", {}, {}}},
      {{"+491512345678"}, {false, false, {}, "+491512345678", {}}},
      {{"-v", "https://wa.me/49151"}, {true, false, {}, "https://wa.me/49151", {}}},
      {{"quit"}, {false, false, {}, {}, Sub::Quit}},
      {{"reload-themes"}, {false, false, {}, {}, Sub::ReloadThemes}},
      {{"--basic-key-store"}, {false, false, {}, {}, {}, true}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"velmora"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = parse_cli(argv);
    ASSERT_TRUE(std::holds_alternative<Cli>(r)) << testing::PrintToString(c.args) << " " << std::get<CliExit>(r).err;
    EXPECT_EQ(std::get<Cli>(r), c.cli) << testing::PrintToString(c.args);
  }
}

TEST(CommandLine, UsageErrorsExitWithTwoAndHelpWithZero) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool to_stdout;
  };
  const Case cases[] = {
      {{"--help"}, 0, true},   {{"-h"}, 0, true},           {{"--version"}, 0, true},
      {{"--bogus"}, 2, false}, {{"--demo-size"}, 2, false}, {{"quit", "extra"}, 2, false},
      {{"a", "b"}, 2, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"velmora"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = parse_cli(argv);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << testing::PrintToString(c.args);
    const auto& exit = std::get<CliExit>(r);
    EXPECT_EQ(exit.code, c.code) << testing::PrintToString(c.args);
    EXPECT_EQ(exit.out.empty(), !c.to_stdout) << testing::PrintToString(c.args);
    EXPECT_EQ(exit.err.empty(), c.to_stdout) << testing::PrintToString(c.args);
  }
  auto help = std::get<CliExit>(parse_cli(std::vector<std::string>{"velmora", "--help"}));
  for (std::string_view part : {"--start-hidden", "--demo-size", "WxH", "TARGET", "reload-themes", "quit",
                                "Log more from the WhatsApp library"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(std::get<CliExit>(parse_cli(std::vector<std::string>{"velmora", "--version"})).out, "0.21.3\n");
}

}  // namespace
}  // namespace velmora::app
