// The program's hooks around the application state: later launches' requests become the state's actions,
// and the workers are let go once, when the shell's first-frame signal comes.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_fixture.h"
#include "platform/gui/context/context.h"
#include "velmora/app/startup_app.h"

namespace velmora::app::testing {
namespace {

namespace gui = platform::gui;
namespace si = single_instance;

struct ProgramHooks : AppFixture {
  void SetUp() override {
    start();
    state = app.get();
    hooks = make_program_app(std::move(app), queue, tandrel::shell::Waker{}, {});
  }
  // One pass of the shell's logic; the root viewport's commands.
  std::vector<gui::ViewportCommand> pass() {
    ctx.begin_pass(gui::RawInput{});
    hooks->logic(ctx);
    auto out = ctx.end_pass();
    return out.root().commands;
  }
  template <class C>
  static bool has(const std::vector<gui::ViewportCommand>& commands) {
    for (const auto& c : commands)
      if (std::holds_alternative<C>(c)) return true;
    return false;
  }

  std::shared_ptr<si::InstanceRequestQueue> queue = std::make_shared<si::InstanceRequestQueue>();
  App* state = nullptr;
  std::unique_ptr<tandrel::shell::AppHooks> hooks;
  gui::Context ctx;
};

TEST_F(ProgramHooks, ALaterLaunchsChatOpensWithItsTextAndAShowOrQuitActsOnTheWindow) {
  (void)pass();
  (void)workers.take("1");
  const std::string chat = "491512345678@s.whatsapp.net";
  queue->push(si::OpenChat{{chat, "Hi"}});
  EXPECT_FALSE(has<gui::viewport_command::Close>(pass()));
  EXPECT_TRUE(state->focus_window_requested);
  EXPECT_EQ(state->account().open_chat(), std::optional<std::string>(chat));
  EXPECT_EQ(state->composer.text, "Hi");
  const auto sent = workers.take("1");
  const auto created = only<backend::WorkerCommand::CreateChat>(sent);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].chat, chat);
  EXPECT_EQ(created[0].name, "+491512345678") << "the number as a provisional title";
  EXPECT_EQ(only<backend::WorkerCommand::OpenChat>(sent).size(), 1u);

  state->focus_window_requested = false;
  state->window_hidden = true;
  queue->push(si::Show{});
  queue->push(si::Ping{});
  EXPECT_FALSE(has<gui::viewport_command::Close>(pass()));
  EXPECT_TRUE(state->focus_window_requested);
  EXPECT_FALSE(state->window_hidden);

  queue->push(si::Quit{});
  EXPECT_TRUE(has<gui::viewport_command::Close>(pass()));
  EXPECT_TRUE(state->quitting);
}

// A real backend per account: it waits at its gate until the shell's signal, then runs (here it has no
// connection configured, so it opens its archive and reports that it cannot start the client).
TEST(ProgramStart, TheWorkersBeginOnceTheFirstFrameSignalComes) {
  velmora_test::TempDir dir;
  const paths::DataFolders folders{dir / "config", dir / "state", dir / "cache", dir / "run"};
  for (const auto& p : {folders.config, folders.state, folders.cache, folders.run})
    std::filesystem::create_directories(p);
  std::mutex mutex;
  std::condition_variable woken;
  std::uint64_t wakes = 0;
  AppStart start;
  start.paths = folders;
  start.start_backend = [&](const account::Account& a) {
    backend::StartArgs args;
    args.account_id = a.id;
    args.archive_folder = a.folders.state;
    args.attachments_folder = a.folders.cache;
    args.basic_key_store = true;
    args.blocking_threads = 1;
    args.wake = [&] {
      std::lock_guard lock(mutex);
      ++wakes;
      woken.notify_all();
    };
    return backend::start(std::move(args));
  };
  auto made = App::create(std::move(start));
  ASSERT_TRUE(made.has_value()) << made.error();
  App* state = made->get();
  auto hooks =
      make_program_app(std::move(*made), std::make_shared<si::InstanceRequestQueue>(), tandrel::shell::Waker{}, {});
  gui::Context ctx;
  auto pass = [&] {
    ctx.begin_pass(gui::RawInput{});
    hooks->logic(ctx);
    (void)ctx.end_pass();
  };
  pass();
  auto signals = hooks->take_start_signals();
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_TRUE(hooks->take_start_signals().empty()) << "one signal for all accounts, handed out once";
  EXPECT_FALSE(std::filesystem::exists(state->account().account.folders.state / "archive.db"))
      << "the worker waits at its gate";
  // The shell fires it on a thread of its own.
  std::thread([&] { signals[0](); }).join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (state->account().link_state.kind != backend::LinkState::Kind::Failed) {
    std::uint64_t before;
    {
      std::lock_guard lock(mutex);
      before = wakes;
    }
    pass();
    if (state->account().link_state.kind == backend::LinkState::Kind::Failed) break;
    std::unique_lock lock(mutex);
    ASSERT_TRUE(woken.wait_until(lock, deadline, [&] { return wakes != before; })) << "the worker never reported";
  }
  EXPECT_NE(state->account().link_state.reason.find("no connection is configured"), std::string::npos)
      << state->account().link_state.reason;
  EXPECT_TRUE(std::filesystem::exists(state->account().account.folders.state / "archive.db"));
  hooks->on_exit();
}

}  // namespace
}  // namespace velmora::app::testing
