// A real window on a private X server, driven by xdotool: clicking a chat opens it, typing and Enter send
// the text, and Ctrl+V with a picture on the clipboard (put there by another X client) stages it and Enter
// sends it. A recorder stands in for the worker and collects the commands the window sent.
#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app_fixture.h"
#include "platform/gui/image/decode.h"
#include "platform/gui/shell/shell.h"
#include "platform/gui/testing/xvfb.h"
#include "platform/os/x11_clipboard.h"
#include "velmora/app/state/desktop_clipboard.h"

namespace velmora::app::testing {
namespace {

using namespace std::chrono_literals;
namespace gui = platform::gui;
using C = backend::WorkerCommand;
using platform::gui::testing::run_command;

struct WindowHarness : gui::shell::App {
  velmora::app::App* app = nullptr;
  std::mutex mutex;
  velmora::app::App::ScreenGeometry screen;  // copies for the driver
  std::size_t staged = 0;
  std::atomic<std::uint64_t> frames{0};
  std::atomic<bool> done{false};
  void update(gui::Context& ctx) override {
    app->update(&ctx);
    app->ui(ctx);
    {
      std::lock_guard lock(mutex);
      screen = app->screen;
      staged = app->staged.size();
    }
    ++frames;
    ctx.request_repaint_after(gui::Duration(0.05));
    if (done) ctx.send_viewport_cmd(gui::viewport_command::Close{});
  }
};

class WindowTest : public AppFixture {};

TEST_F(WindowTest, OpeningTypingSendingAndPastingAPictureReachTheWorker) {
  auto xvfb = gui::testing::XvfbServer::start();
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
  ASSERT_FALSE(run_command("command -v xdotool").empty()) << "xdotool is missing (scripts/packages/gui.txt)";
  gui::shell::NativeOptions options;
  options.title = "Velmora state";
  options.inner_size = {640, 480};
  options.vsync = false;
  auto sh = gui::shell::Shell::create(options);
  ASSERT_TRUE(sh.has_value()) << gui::shell::message(sh.error());
  start();
  app->clipboard = make_desktop_clipboard();
  ASSERT_NE(app->clipboard, nullptr);
  app->wake = [s = sh->get()] { s->wake(); };
  for (auto& [id, side] : workers.sides) side.wake = app->wake;

  const std::string chat = "4915112345678@s.whatsapp.net";
  WindowHarness harness;
  harness.app = app.get();
  std::vector<backend::WorkerCommand> seen;
  std::mutex seen_mutex;
  std::string failure;
  auto drive = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    auto wait_for = [&](auto&& cond) {
      while (!cond() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
      return cond();
    };
    auto sent = [&](auto&& match) {
      return [&, match] {
        std::lock_guard lock(seen_mutex);
        for (auto& c : workers.take("1")) seen.push_back(std::move(c));
        return std::any_of(seen.begin(), seen.end(), match);
      };
    };
    auto at = [](gui::Pos2 p) { return std::to_string(int(p.x)) + " " + std::to_string(int(p.y)); };
    auto step = [&](const char* what, bool ok) {
      if (!ok && failure.empty()) failure = what;
      return ok;
    };
    if (!step("the window drew no frames", wait_for([&] { return harness.frames > 3; }))) return;
    const std::string win = run_command("xdotool search --sync --name 'Velmora state' | head -1");
    if (!step("xdotool found no window", !win.empty())) return;
    run_command("xdotool windowfocus --sync " + win);

    workers.report("1", backend::WorkerReport{backend::WorkerReport::Chats{{row(chat, 100)}}});
    gui::Rect row_rect;
    if (!step("the chat row was not drawn", wait_for([&] {
                std::lock_guard lock(harness.mutex);
                auto it = harness.screen.chat_rows.find(chat);
                if (it != harness.screen.chat_rows.end()) row_rect = it->second;
                return it != harness.screen.chat_rows.end();
              })))
      return;
    // A few more frames, so the panel's layout has settled.
    const auto settled = harness.frames + 3;
    wait_for([&] { return harness.frames > settled; });
    {
      std::lock_guard lock(harness.mutex);
      row_rect = harness.screen.chat_rows.at(chat);
    }
    run_command("xdotool mousemove --window " + win + " " + at(row_rect.center()) + " click 1");
    if (!step("opening the chat sent no OpenChat", wait_for(sent([&](const backend::WorkerCommand& c) {
                auto* p = std::get_if<C::OpenChat>(&c.payload);
                return p && p->chat == chat && !p->anchor;
              }))))
      return;
    gui::Rect composer;
    if (!step("no composer was drawn", wait_for([&] {
                std::lock_guard lock(harness.mutex);
                composer = harness.screen.composer;
                return composer.width() > 0;
              })))
      return;
    // The conversation settles over a few frames (the composer bar takes its height from the last one).
    const auto opened = harness.frames + 3;
    wait_for([&] { return harness.frames > opened; });
    {
      std::lock_guard lock(harness.mutex);
      composer = harness.screen.composer;
    }
    run_command("xdotool mousemove --window " + win + " " + at(composer.center()) + " click 1");
    run_command("xdotool type --delay 40 'hello there'");
    if (!step("typing sent no composing state", wait_for(sent([&](const backend::WorkerCommand& c) {
                auto* p = std::get_if<C::SendChatState>(&c.payload);
                return p && p->chat == chat && p->state == C::SendChatState::kTyping;
              }))))
      return;
    run_command("xdotool key Return");
    if (!step("Enter sent no text", wait_for(sent([&](const backend::WorkerCommand& c) {
                auto* p = std::get_if<C::SendText>(&c.payload);
                return p && p->chat == chat && p->message.text == "hello there";
              }))))
      return;

    // Another program copies a picture.
    const auto picture = gui::ColorImage::filled({4, 3}, gui::Color32::from_rgba_unmultiplied(10, 200, 30, 255));
    auto png = gui::image::encode_png(picture);
    auto other = platform::os::X11Clipboard::open();
    if (!step("the other program could not copy", png.has_value() && other.has_value())) return;
    if (!step("the other program could not take the clipboard", (*other)->offer({{"image/png", *png}}).has_value()))
      return;
    run_command("xdotool mousemove --window " + win + " " + at(composer.center()) + " click 1");
    run_command("xdotool key ctrl+v");
    if (!step("Ctrl+V staged no picture", wait_for([&] {
                std::lock_guard lock(harness.mutex);
                return harness.staged == 1;
              })))
      return;
    run_command("xdotool key Return");
    if (!step("Enter sent no picture", wait_for(sent([&](const backend::WorkerCommand& c) {
                auto* p = std::get_if<C::SendImage>(&c.payload);
                return p && p->chat == chat && p->picture.width == 4 && p->picture.height == 3 && p->picture.rgba &&
                       p->picture.rgba->size() == 48 && (*p->picture.rgba)[1] == 200;
              }))))
      return;
  };
  std::thread driver([&] {
    drive();
    harness.done = true;
    (*sh)->wake();
  });
  (*sh)->run(harness);
  driver.join();
  EXPECT_TRUE(failure.empty()) << failure;
  // In the order the user acted.
  std::vector<C::Kind> order;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].is<C::OpenChat>() || seen[i].is<C::SendText>() || seen[i].is<C::SendImage>()) {
      order.push_back(seen[i].kind());
    }
  }
  const std::vector<C::Kind> expected = {C::Kind::OpenChat, C::Kind::SendText, C::Kind::SendImage};
  EXPECT_EQ(order, expected);
  // Our clipboard's connections end before the server does.
  app.reset();
  sh->reset();
  SDL_Quit();
}

}  // namespace
}  // namespace velmora::app::testing
