#include "velmora/app/startup.h"

#include <SDL.h>
#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/log/log.h"
#include "tandrel/log/logger.h"
#include "tandrel/shell/run.h"
#include "velmora/account/account.h"
#include "velmora/app/cli.h"
#include "velmora/app/diagnostics.h"
#include "velmora/app/single_instance.h"
#include "velmora/app/startup_app.h"
#include "velmora/app/state/desktop_clipboard.h"
#include "velmora/backend/service_setup.h"
#include "velmora/paths/paths.h"
#include "velmora/proxy/proxy_setting.h"
#include "velmora/settings/accounts.h"
#include "velmora/settings/settings.h"

namespace velmora::app {
namespace {

constexpr std::string_view kStartTarget = "velmora";
using Clock = std::chrono::steady_clock;

void say(std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); }

enum class FailureKind { AppCreation, Window, EventLoop, GlContext, NoGlConfig, GlPainter };

struct StartupFailure {
  FailureKind kind;
  std::string details;
};

// One message box (standard error when no display can show one), then the "Error:" line.
int report_failure(const StartupFailure& failure, const std::optional<paths::DataFolders>& folders) {
  std::string text;
  const bool gl = failure.kind == FailureKind::GlContext || failure.kind == FailureKind::NoGlConfig ||
                  failure.kind == FailureKind::GlPainter;
  if (gl) {
    text =
        "Velmora could not start because the graphics driver does not offer OpenGL 2.1 or newer, which Velmora "
        "needs to draw its window.\n\nInstall the current driver from the maker of the graphics chip (Intel, AMD "
        "or NVIDIA), or the Mesa drivers of your distribution. Some virtual machines and some remote desktop "
        "sessions offer no usable OpenGL.";
  } else {
    text = "Velmora could not start.";
  }
  text += "\n\nDetails: " + failure.details;
  if (folders) text += "\n\nThe log may say more: " + paths::log_file(*folders).string();
  if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Velmora", text.c_str(), nullptr) != 0) say(text);
  say(fmt::format("Error: {}", failure.details));
  return 1;
}

std::string default_filter(bool verbose) {
  if (verbose) return "info,velmora=debug,orvalis=debug,zadazi=debug";
  return "warn,velmora=info,tandrel_fonts=info,Client=info,platform::gui::clipboard=error";
}

int handle_subcommand(const paths::DataFolders& folders, Cli::Subcommand sub) {
  const bool quit = sub == Cli::Subcommand::Quit;
  const auto outcome = single_instance::send_command(folders.run, quit ? "quit" : "reload-themes");
  using Kind = single_instance::CommandOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Done:
      return 0;
    case Kind::NotRunning:
      if (quit) return 0;
      say("Velmora is not running, so there are no themes to reload.");
      return 1;
    case Kind::TooOld:
      say(quit ? "The running Velmora is too old to quit from the command line; use Quit in its tray menu."
               : "The running Velmora is too old to reload themes from the command line.");
      return 1;
    case Kind::Failed:
      say("Could not reach the running Velmora: " + outcome.error.message());
      return 1;
  }
  return 1;
}

}  // namespace

int run_program(std::span<const std::string> args) {
  const auto started = Clock::now();
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->code;
  }
  const Cli cli = std::get<Cli>(parsed);

  auto dirs = paths::project_dirs();
  if (!dirs) return report_failure({FailureKind::AppCreation, dirs.error().message()}, std::nullopt);
  const paths::DataFolders folders = *dirs;

  if (cli.subcommand) return handle_subcommand(folders, *cli.subcommand);

  std::optional<ChatTarget> chat;
  std::optional<std::string> invite;
  if (cli.target) {
    chat = parse_launch_target(*cli.target);
    invite = parse_invite_target(*cli.target);
    if (!chat && !invite) {
      say("Velmora cannot read a phone number or group invite link from " + *cli.target);
      return 2;
    }
  }

  tandrel::shell::Waker waker;
  const std::string request = chat               ? single_instance::open_chat_request(*chat)
                              : invite           ? "invite " + *invite
                              : cli.start_hidden ? "ping"
                                                 : "show";
  auto acquired = single_instance::acquire(
      folders.run, [waker] { waker.wake(); }, request);
  if (std::holds_alternative<single_instance::HandedOff>(acquired)) {
    if (cli.start_hidden && !chat && !invite) {
      say("Velmora is already running");
    } else {
      say(std::string("Velmora or Brellik is already running; asked it to ") + (chat     ? "open the chat"
                                                                                : invite ? "show the group invite"
                                                                                         : "show its window"));
    }
    return 0;
  }
  if (std::holds_alternative<single_instance::TooOld>(acquired)) {
    say("Velmora is already running, but that copy is too old to open the link; asked it to show its window "
        "instead. Quit it and try again to open the link.");
    return 0;
  }
  if (std::holds_alternative<single_instance::NoAnswer>(acquired)) {
    say("Velmora is already running but did not answer");
    return 0;
  }
  auto primary = std::get<single_instance::Primary>(std::move(acquired));

  const auto env = paths::Environment::from_process();
  if (auto moved = paths::migrate_legacy_folders(folders, env); !moved) {
    return report_failure({FailureKind::AppCreation, moved.error().message()}, folders);
  }
  if (auto made = paths::create_data_folders(folders); !made) {
    return report_failure({FailureKind::AppCreation, made.error().message()}, folders);
  }

  auto log_config = tandrel::log::Config::create("velmora", std::string(kVersion));
  log_config.filters = default_filter(cli.verbose);
  log_config.log_file = paths::log_file(folders);
  log_config.panic_log = paths::panic_log_file(folders);
  log_config.rewrite = describe_protocol_record;
  if (auto installed = tandrel::log::install(std::move(log_config)); !installed) {
    return report_failure({FailureKind::AppCreation, std::string(tandrel::log::message(installed.error()))}, folders);
  }

  // The archive's key is not yet bound to the archive's path, so it has nothing to follow the archive.
  auto placed = paths::prepare_account_files(
      folders, [](const auto&, const auto&) { return std::expected<void, std::string>{}; });
  if (!placed) {
    platform::log::error(kStartTarget, "could not move the linked account into its folder: {}",
                         placed.error().message());
    return report_failure({FailureKind::AppCreation, placed.error().message()}, folders);
  }

  auto loaded = settings::load(paths::settings_file(folders));
  tandrel::shell::set_custom_title_bar(loaded.settings.custom_titlebar);

  auto endpoint = backend::service_endpoint_from(proxy::process_environment());
  if (!endpoint) return report_failure({FailureKind::AppCreation, endpoint.error()}, folders);
  // Every account's connections follow the one "proxy" setting.
  auto proxy_setting = std::make_shared<proxy::ProxySetting>();
  (void)proxy_setting->set_configured(loaded.settings.proxy);

  AppStart start;
  start.paths = folders;
  start.settings = std::move(loaded.settings);
  start.may_replace_settings = loaded.may_replace_file;
  start.wake = [waker] { waker.wake(); };
  start.start_backend = [waker, proxy_setting, endpoint = *endpoint,
                         basic = cli.basic_key_store](const account::Account& account) {
    backend::StartArgs args;
    args.account_id = account.id;
    args.archive_folder = account.folders.state;
    args.attachments_folder = account.folders.cache;
    args.basic_key_store = basic;
    args.client_setup = backend::make_service_setup(proxy_setting, account.folders.state, basic, endpoint);
    args.wake = [waker] { waker.wake(); };
    return backend::start(std::move(args));
  };
  start.clipboard = make_desktop_clipboard();
  auto app = App::create(std::move(start));
  if (!app) return report_failure({FailureKind::AppCreation, app.error()}, folders);
  if (loaded.notice) (*app)->toast_error(loaded.notice->text);
  // The first launch's own target goes the way of a later launch's.
  if (chat) primary.queue->push(single_instance::OpenChat{*chat});
  if (invite) primary.queue->push(single_instance::Invite{*invite});

  const bool start_hidden = cli.start_hidden && !chat && !invite;
  std::optional<tandrel::shell::FirstWindowTask> first_frame = tandrel::shell::FirstWindowTask([started] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    platform::log::info("velmora::app", "first frame drawn {} ms after start", ms);
    return true;
  });
  ProgramOptions options;
  options.print_link_state = std::getenv("VELMORA_PRINT_LINK_STATE") != nullptr &&
                             std::string_view(std::getenv("VELMORA_PRINT_LINK_STATE")) == "1";
  auto ran = tandrel::shell::run(make_program_app(std::move(*app), primary.queue, waker, options), waker, std::nullopt,
                                 start_hidden, first_frame);
  if (!ran) {
    using platform::gui::shell::ShellError;
    const FailureKind kind = ran.error() == ShellError::GlContext ? FailureKind::GlContext
                             : ran.error() == ShellError::Painter ? FailureKind::GlPainter
                             : ran.error() == ShellError::SdlInit ? FailureKind::EventLoop
                                                                  : FailureKind::Window;
    return report_failure({kind, std::string(platform::gui::shell::message(ran.error()))}, folders);
  }
  return 0;
}

}  // namespace velmora::app
