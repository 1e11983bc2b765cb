#include "velmora/app/cli.h"

#include <CLI/CLI.hpp>
#include <sstream>

namespace velmora::app {

std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args) {
  CLI::App app("Velmora, a native WhatsApp client for the Linux desktop", "velmora");
  app.set_version_flag("-V,--version", std::string(kVersion));
  Cli cli;
  app.add_flag("-v,--verbose", cli.verbose, "Log more from the WhatsApp library");
  app.add_flag("--start-hidden", cli.start_hidden,
               "Start in the tray without opening a window, when the tray is available and Velmora keeps running in "
               "the background. For login autostart");
  app.add_flag("--basic-key-store", cli.basic_key_store,
               "Keep each account's archive key in a private file beside its archive instead of the OS keyring, "
               "for desktops without a Secret Service");
  std::string demo_size;
  auto* demo =
      app.add_option("--demo-size", demo_size, "Screenshot window size as WxH logical points")->type_name("WxH");
  std::string target;
  auto* target_option =
      app.add_option("TARGET", target,
                     "A phone number, a wa.me chat link or a whatsapp:// link naming the chat to open; brings the "
                     "running Velmora's window forward on that chat");
  auto* reload =
      app.add_subcommand("reload-themes", "Reload palettes in an already-running Velmora without showing its window");
  auto* quit =
      app.add_subcommand("quit", "Quit an already-running Velmora, which closing its window leaves in the tray");
  app.require_subcommand(0, 1);

  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  std::reverse(rest.begin(), rest.end());  // CLI11 takes its vector back to front
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, app.help(), {}};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, app.help("", CLI::AppFormatMode::All), {}};
  } catch (const CLI::CallForVersion&) {
    return CliExit{0, std::string(kVersion) + "\n", {}};
  } catch (const CLI::ParseError& e) {
    std::ostringstream err;
    err << "error: " << e.what() << "\n\n" << app.help();
    return CliExit{2, {}, err.str()};
  }
  if (demo->count() > 0) cli.demo_size = demo_size;
  if (target_option->count() > 0) cli.target = target;
  if (reload->parsed()) cli.subcommand = Cli::Subcommand::ReloadThemes;
  if (quit->parsed()) cli.subcommand = Cli::Subcommand::Quit;
  return cli;
}

}  // namespace velmora::app
