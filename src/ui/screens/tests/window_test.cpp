// The window's screens drawn on a private X server: the login screen's QR code read back by zbarimg, the
// pairing-code entry from the link to the code, link-state changes from the login screen to the main
// panes, the lock screen's password check and back-off, screenshots in light and dark against committed
// references, and Tab through the login screen's controls with xdotool in a real window.
#include "velmora/ui/window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "../../../app/tests/state/app_fixture.h"
#include "platform/gui/gl/gl_painter.h"
#include "platform/gui/image/decode.h"
#include "platform/gui/shell/shell.h"
#include "platform/gui/testing/display_suite.h"
#include "platform/gui/testing/gl_window.h"
#include "platform/gui/testing/screenshot.h"
#include "tandrel/fonts/fonts.h"
#include "tandrel/titlebar/titlebar.h"
#include "velmora/ui/lock.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;
using backend::LinkState;
using Kind = LinkState::Kind;
using C = backend::WorkerCommand;
using platform::gui::testing::run_command;
using namespace std::chrono_literals;

constexpr std::array<std::uint32_t, 2> kSize{900, 760};
const std::string kPairing =
    "2@Vx9b3Lw0QmT5kYp7Rz1cN8sHf2JdGa4U6oEiWq,3kQz8NvL1pB5sX7tY2cR9mF4hJ6gD0aW,Yt5nM1kP8vS3xB7cQ2rL9fH4jG6dA0zE,"
    "4Ux7Wn2Ke5Rb9Pq1Mt3Zs8Vc";

gui::FontDefinitions fixed_fonts() {
  static const std::optional<tandrel::fonts::SystemInterfaceFont> none;
  static const std::vector<tandrel::fonts::FallbackFace> no_fallbacks;
  tandrel::fonts::FontSetup setup;
  setup.system_fallbacks = false;
  return tandrel::fonts::install(setup, {&none, &no_fallbacks, gui::FontDefinitions::empty()});
}

void collect_texts(const gui::Shape& shape, std::vector<std::pair<std::string, gui::Rect>>& out) {
  if (const auto* t = std::get_if<gui::TextShape>(&shape.v)) {
    if (t->galley) out.emplace_back(t->galley->text(), t->galley->rect.translate(t->pos.to_vec2()));
  } else if (const auto* many = std::get_if<std::vector<gui::Shape>>(&shape.v)) {
    for (const auto& s : *many) collect_texts(s, out);
  }
}

struct Drawn {
  std::vector<std::pair<std::string, gui::Rect>> texts;
  std::vector<std::string> copied;
  gui::ColorImage shot;
  [[nodiscard]] bool shows(std::string_view text) const {
    return std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return t.first == text; });
  }
  [[nodiscard]] std::optional<gui::Rect> where(std::string_view text) const {
    for (const auto& [t, r] : texts)
      if (t == text) return r;
    return std::nullopt;
  }
};

// Frames of the App's window in a hidden GL window at a fixed size, time and font.
class Screen {
 public:
  explicit Screen(std::unique_ptr<gui::gl::GlPainter> painter) : painter_(std::move(painter)) {
    ctx.set_fonts(fixed_fonts());
  }
  // One frame of the whole window pass; with `root_only` just the window root, leaving the queued actions.
  Drawn frame(app::App& app, std::vector<gui::Event> events = {}, bool root_only = false) {
    gui::RawInput raw;
    raw.screen_rect = gui::Rect::from_min_size({0, 0}, size);
    raw.time = time;
    raw.events = std::move(events);
    gui::FullOutput out = ctx.run(std::move(raw), [&](gui::Context& c) {
      if (root_only) return window_root(app, c);
      app.update(&c);
      app.ui(c);
    });
    Drawn d;
    for (const auto& s : out.shapes) collect_texts(s.shape, d.texts);
    for (const auto& cmd : out.platform_output.commands)
      if (const auto* copy = std::get_if<gui::output_command::CopyText>(&cmd)) d.copied.push_back(copy->text);
    auto prims = ctx.tessellate(std::move(out.shapes), out.pixels_per_point);
    painter_->clear(kSize, gui::Color32::black());
    painter_->paint_and_update_textures(kSize, out.pixels_per_point, prims, out.textures_delta);
    d.shot = painter_->read_screen_rgba(kSize);
    return d;
  }
  // A few frames, so the card's remembered height has settled.
  Drawn settled(app::App& app) {
    for (int i = 0; i < 3; ++i) frame(app);
    return frame(app);
  }
  Drawn click(app::App& app, gui::Rect at) {
    const gui::Pos2 p = at.center();
    frame(app, {gui::PointerMovedEvent{p}});
    frame(app, {gui::PointerButtonEvent{p, gui::PointerButton::Primary, true, {}}});
    return frame(app, {gui::PointerButtonEvent{p, gui::PointerButton::Primary, false, {}}});
  }
  static gui::Event key(gui::Key k) { return gui::KeyEvent{k, std::nullopt, true, false, {}}; }
  Drawn type(app::App& app, const std::string& text) { return frame(app, {gui::TextEvent{text}}); }
  Drawn press(app::App& app, gui::Key k) {
    frame(app, {key(k)});
    return frame(app, {gui::KeyEvent{k, std::nullopt, false, false, {}}});
  }

  gui::Context ctx;
  gui::Vec2 size{float(kSize[0]), float(kSize[1])};
  double time = 100.0;  // the toolkit's input clock, moved by the tests only

 private:
  std::unique_ptr<gui::gl::GlPainter> painter_;
};

class WindowScreens : public gui::testing::DisplaySuite<app::testing::AppFixture> {
 protected:
  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr) << start_error_;
    auto window = gui::testing::GlWindow::open(gui::testing::GlFlavour::Gl32Core, int(kSize[0]), int(kSize[1]));
    ASSERT_TRUE(window.has_value()) << window.error();
    window_ = std::move(*window);
    auto painter = gui::gl::GlPainter::create_for_current_context();
    ASSERT_TRUE(painter.has_value());
    screen = std::make_unique<Screen>(std::move(*painter));
  }
  void TearDown() override {
    screen.reset();
    window_.reset();
  }
  void start_with(settings::Settings s = {}) {
    start({}, std::move(s));
    app->wake = [this] {
      std::lock_guard lock(mutex_);
      ++wakes_;
      woken_.notify_all();
    };
  }
  void link_state(LinkState s) {
    workers.report("1", backend::WorkerReport{backend::WorkerReport::LinkState{std::move(s)}});
  }
  static LinkState unlinked(std::optional<std::string> qr, std::optional<std::string> code = {},
                            std::optional<std::string> phone = {}) {
    LinkState s = LinkState::of(Kind::Unlinked);
    s.qr_code = std::move(qr);
    s.pairing_code = std::move(code);
    s.pairing_phone = std::move(phone);
    return s;
  }
  // Waits for the next wake of the UI (an app-lock check ending) after `before` wakes.
  bool wait_for_wake(int before) {
    std::unique_lock lock(mutex_);
    return woken_.wait_for(lock, 120s, [&] { return wakes_ > before; });
  }
  int wakes() {
    std::lock_guard lock(mutex_);
    return wakes_;
  }
  void use_light(bool light) {
    app->palette = app::builtin_palette(light ? settings::Appearance::Light : settings::Appearance::Dark, false);
  }
  void compare(const Drawn& d, const std::string& name) {
    auto cmp = gui::testing::compare_with_reference(d.shot, "tests/reference/" + name + ".png", GUI_ARTIFACT_DIR, name);
    EXPECT_TRUE(cmp.matches) << name << ": " << cmp.message;
  }

  std::unique_ptr<Screen> screen;

 private:
  std::unique_ptr<gui::testing::GlWindow> window_;
  std::mutex mutex_;
  std::condition_variable woken_;
  int wakes_ = 0;
};

TEST_F(WindowScreens, TheLoginQrCodeReadsBackAsThePairingText) {
  ASSERT_FALSE(run_command("command -v zbarimg").empty()) << "zbarimg is missing (scripts/packages/gui.txt)";
  start_with();
  link_state(unlinked(kPairing));
  const Drawn d = screen->settled(*app);
  EXPECT_TRUE(d.shows("Link this computer"));
  auto png = gui::image::encode_png(d.shot);
  ASSERT_TRUE(png.has_value());
  const auto path = dir / "login.png";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  EXPECT_EQ(run_command("zbarimg --raw -q " + path.string()), kPairing);
}

TEST_F(WindowScreens, LinkingByPhoneNumberAsksTheWorkerAndShowsTheCode) {
  start_with();
  link_state(unlinked(kPairing));
  Drawn d = screen->settled(*app);
  (void)workers.take("1");
  const auto link = d.where("Link with phone number instead");
  ASSERT_TRUE(link);
  screen->click(*app, *link);
  ASSERT_TRUE(app->dialog);
  EXPECT_EQ(app->dialog->kind, app::Dialog::LinkWithPhone);
  d = screen->frame(*app);
  EXPECT_TRUE(d.shows("Link with a phone number"));
  // The empty field has the focus, so the number goes straight in.
  screen->type(*app, "+49 15");
  d = screen->press(*app, gui::Key::Enter);
  EXPECT_TRUE(app::testing::only<C::LinkWithPhoneNumber>(workers.take("1")).empty()) << "seven digits are needed";
  screen->type(*app, "1 12345678");
  screen->press(*app, gui::Key::Enter);
  const auto sent = app::testing::only<C::LinkWithPhoneNumber>(workers.take("1"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].phone, "4915112345678");
  screen->press(*app, gui::Key::Escape);
  EXPECT_FALSE(app->dialog);

  link_state(unlinked(kPairing, std::nullopt, "4915112345678"));
  d = screen->settled(*app);
  EXPECT_TRUE(d.shows("Requesting a code for +4915112345678…"));
  link_state(unlinked(kPairing, "KX7P2QWE", "4915112345678"));
  d = screen->settled(*app);
  EXPECT_TRUE(d.shows("Enter this code on your phone"));
  EXPECT_TRUE(d.shows("for +4915112345678"));
  EXPECT_TRUE(d.shows("KX7P-2QWE"));
  EXPECT_FALSE(d.shows("Link this computer"));
  const auto copy = d.where("Copy code");
  ASSERT_TRUE(copy);
  const Drawn clicked = screen->click(*app, *copy);
  EXPECT_EQ(clicked.copied, std::vector<std::string>{"KX7P2QWE"});
  advance(500ms);  // past the toast's fade-in
  d = screen->frame(*app);
  ASSERT_FALSE(app->toasts.empty());
  EXPECT_EQ(app->toasts.back().text, "Copied");
  EXPECT_TRUE(d.shows("Copied"));
}

TEST_F(WindowScreens, CopyCodePutsTheRawCodeOnTheClipboard) {
  start_with();
  link_state(unlinked(std::nullopt, "KX7P2QWE"));
  const Drawn d = screen->settled(*app);
  const auto copy = d.where("Copy code");
  ASSERT_TRUE(copy);
  const gui::Pos2 p = copy->center();
  screen->frame(*app, {gui::PointerMovedEvent{p}});
  screen->frame(*app, {gui::PointerButtonEvent{p, gui::PointerButton::Primary, true, {}}});
  const Drawn released = screen->frame(*app, {gui::PointerButtonEvent{p, gui::PointerButton::Primary, false, {}}});
  EXPECT_EQ(released.copied, std::vector<std::string>{"KX7P2QWE"});
}

TEST_F(WindowScreens, LinkStatesMoveFromTheLoginScreenToTheMainPanes) {
  start_with();
  const std::string chat = "4915112345678@s.whatsapp.net";
  Drawn d = screen->settled(*app);
  EXPECT_TRUE(d.shows("Connecting to WhatsApp…"));
  EXPECT_TRUE(d.shows("A native WhatsApp client."));
  link_state(unlinked(kPairing));
  d = screen->settled(*app);
  EXPECT_TRUE(d.shows("Link this computer"));
  EXPECT_TRUE(app->screen.chat_rows.empty());
  // Scanned: the account connects and its chats arrive.
  link_state(LinkState::of(Kind::Connected));
  workers.report("1", backend::WorkerReport{backend::WorkerReport::Chats{{app::testing::row(chat, 100)}}});
  d = screen->settled(*app);
  EXPECT_FALSE(d.shows("Link this computer"));
  EXPECT_FALSE(d.shows("A native WhatsApp client."));
  EXPECT_TRUE(d.shows("Select a chat on the left."));
  EXPECT_TRUE(app->screen.chat_rows.contains(chat));
  // A dropped connection keeps the panes, with the reason in the banner.
  link_state(LinkState::of(Kind::Disconnected, "network down"));
  d = screen->settled(*app);
  EXPECT_TRUE(d.shows("Offline (network down). Reconnecting…"));
  EXPECT_TRUE(app->screen.chat_rows.contains(chat));
  // Unlinked by the phone: back to the login screen.
  link_state(LinkState::of(Kind::LoggedOut));
  d = screen->settled(*app);
  EXPECT_TRUE(d.shows("This computer was unlinked from your phone. Requesting a new code."));
  EXPECT_TRUE(app->screen.chat_rows.empty());
}

TEST_F(WindowScreens, TheLockScreenChecksThePasswordAndBacksOff) {
  settings::Settings s;
  s.app_lock_hash = app_lock::hash_password("secret1", 1000);
  start_with(s);
  Drawn d = screen->settled(*app);
  EXPECT_TRUE(d.shows("Velmora is locked"));
  EXPECT_TRUE(screen->ctx.has_focus(lock::password_field_id()));
  auto attempt = [&](const std::string& password) {
    const int before = wakes();
    screen->type(*app, password);
    EXPECT_EQ(app->lock_screen.typed, password);
    screen->press(*app, gui::Key::Enter);
    EXPECT_TRUE(wait_for_wake(before));
    return screen->settled(*app);
  };
  d = attempt("wrong-1");
  EXPECT_TRUE(d.shows("Wrong password. Try again."));
  EXPECT_TRUE(app->locked);
  attempt("wrong-2");
  d = attempt("wrong-3");
  EXPECT_TRUE(d.shows("Too many wrong passwords. Try again in 1 s."));
  EXPECT_FALSE(d.shows("Wrong password. Try again."));
  // Enter during the lockout starts nothing.
  screen->type(*app, "secret1");
  screen->press(*app, gui::Key::Enter);
  EXPECT_FALSE(app->lock_screen.pending.has_value());
  advance(1s);
  d = screen->settled(*app);
  EXPECT_FALSE(d.shows("Too many wrong passwords. Try again in 1 s."));
  EXPECT_TRUE(d.shows("Wrong password. Try again."));
  const int before = wakes();
  screen->press(*app, gui::Key::Enter);
  ASSERT_TRUE(wait_for_wake(before));
  d = screen->settled(*app);
  EXPECT_FALSE(app->locked);
  EXPECT_FALSE(d.shows("Velmora is locked"));
  EXPECT_TRUE(d.shows("Connecting to WhatsApp…"));
}

TEST_F(WindowScreens, TheLockScreenOffersToUnlinkAsTheLastResort) {
  settings::Settings s;
  s.app_lock_hash = app_lock::hash_password("secret1", 1000);
  start_with(s);
  Drawn d = screen->settled(*app);
  const auto forgot = d.where("Forgot password? Unlink this computer");
  ASSERT_TRUE(forgot);
  d = screen->click(*app, *forgot);
  d = screen->settled(*app);
  EXPECT_TRUE(d.shows("Unlink this computer?"));
  const auto unlink = d.where("Unlink");
  ASSERT_TRUE(unlink);
  (void)workers.take("1");
  screen->click(*app, *unlink);
  d = screen->settled(*app);
  EXPECT_TRUE(d.shows("Unlinking this computer…"));
  EXPECT_EQ(app::testing::only<C::Unlink>(workers.take("1")).size(), 1u);
}

TEST_F(WindowScreens, ScreensLookLikeTheirReferencesInLightAndDark) {
  settings::Settings s;
  start_with(s);
  const std::string chat = "4915112345678@s.whatsapp.net";
  for (const bool light : {true, false}) {
    const std::string theme = light ? "light" : "dark";
    use_light(light);
    app->toasts.clear();
    link_state(unlinked(kPairing));
    compare(screen->settled(*app), "login_" + theme);

    app->settings.app_lock_hash = app_lock::hash_password("secret1", 1000);
    app->locked = true;
    compare(screen->settled(*app), "lock_" + theme);
    app->locked = false;
    app->settings.app_lock_hash.reset();

    link_state(LinkState::of(Kind::Connected));
    auto other = app::testing::row("4917600000000@s.whatsapp.net", 90);
    workers.report("1", backend::WorkerReport{backend::WorkerReport::Chats{{app::testing::row(chat, 100), other}}});
    screen->settled(*app);
    app->toasts.clear();
    compare(screen->settled(*app), "main_" + theme);
    link_state(LinkState::of(Kind::LoggedOut));
    screen->settled(*app);
  }
}

TEST_F(WindowScreens, ANarrowWindowShowsOnePaneAndSlidesTheChatIn) {
  start_with();
  const std::string chat = "4915112345678@s.whatsapp.net";
  link_state(LinkState::of(Kind::Connected));
  workers.report("1", backend::WorkerReport{backend::WorkerReport::Chats{{app::testing::row(chat, 100)}}});
  screen->size = {620, 760};
  Drawn d = screen->settled(*app);
  EXPECT_TRUE(app->screen.chat_rows.contains(chat)) << "620 points is wide";
  EXPECT_TRUE(d.shows("Select a chat on the left."));
  screen->size = {619.97f, 760};
  d = screen->settled(*app);
  EXPECT_TRUE(app->screen.chat_rows.contains(chat));
  EXPECT_FALSE(d.shows("Select a chat on the left.")) << "a narrow window shows the list alone";
  // Opening the chat slides the conversation in from the right over the list.
  app->actions.push_back(app::action::OpenChat{chat, chat, false});
  d = screen->frame(*app);
  d = screen->frame(*app);
  const auto start = d.where("Type a message");
  ASSERT_TRUE(start);
  EXPECT_TRUE(app->screen.chat_rows.contains(chat)) << "the list stays under the sliding chat";
  const gui::Rect row = app->screen.chat_rows.at(chat);
  screen->time += 0.11;
  d = screen->frame(*app);
  const auto middle = d.where("Type a message");
  ASSERT_TRUE(middle);
  EXPECT_LT(middle->min.x, start->min.x);
  // A click during the slide is swallowed.
  screen->click(*app, row);
  EXPECT_EQ(app->account().open_chat(), chat);
  EXPECT_TRUE(app::testing::only<C::OpenChat>(workers.take("1")).size() <= 1u);
  screen->time += 0.3;
  d = screen->settled(*app);
  const auto end = d.where("Type a message");
  ASSERT_TRUE(end);
  EXPECT_LT(end->min.x, middle->min.x);
  // The hint sits after the composer's attach and emoji buttons, near the window's left edge.
  EXPECT_LT(end->min.x, 96.0f);
  EXPECT_FALSE(app->screen.chat_rows.contains(chat)) << "after the slide only the chat is drawn";
  // Widening ends the narrow mode at once.
  screen->size = {900, 760};
  d = screen->settled(*app);
  EXPECT_TRUE(app->screen.chat_rows.contains(chat));
}

TEST_F(WindowScreens, TheMouseSideButtonsNavigateUnlessADialogIsOpen) {
  start_with();
  link_state(LinkState::of(Kind::Connected));
  screen->settled(*app);
  const gui::Pos2 at{400, 400};
  const std::vector<gui::Event> both = {gui::PointerButtonEvent{at, gui::PointerButton::Extra2, true, {}},
                                        gui::PointerButtonEvent{at, gui::PointerButton::Extra1, true, {}}};
  app->actions.clear();
  screen->frame(*app, both, true);
  ASSERT_EQ(app->actions.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<app::action::NavigateBack>(app->actions[0]));
  EXPECT_TRUE(std::holds_alternative<app::action::NavigateForward>(app->actions[1]));
  app->actions.clear();
  app->dialog = app::Dialog{app::Dialog::NewChat, std::nullopt, {}};
  screen->frame(*app, both, true);
  EXPECT_TRUE(app->actions.empty());
}

TEST_F(WindowScreens, ToastsStackAtTheBottomRightNewestLowest) {
  start_with();
  app->toasts.clear();
  for (const char* text : {"first notice", "second notice", "third notice"}) app->toast(text);
  advance(1s);
  Drawn d = screen->settled(*app);
  const auto first = d.where("first notice"), second = d.where("second notice"), third = d.where("third notice");
  ASSERT_TRUE(first && second && third);
  EXPECT_LT(first->max.y, second->min.y);
  EXPECT_LT(second->max.y, third->min.y);
  EXPECT_GT(third->max.y, screen->size.y - 60);
  // Each frame ends 20 points from the right edge; its text 14 (margin) and 26 (room) before that.
  for (const auto& r : {*first, *second, *third}) {
    EXPECT_LE(r.max.x, screen->size.x - 20 - 14);
    EXPECT_GT(r.max.x, screen->size.x - 20 - 14 - 26 - 30);
  }
  // Faded out after 3.2 s, and gone from the list.
  advance(3s);
  d = screen->settled(*app);
  EXPECT_FALSE(d.shows("first notice"));
}

TEST_F(WindowScreens, TheTitleStripStandsAboveTheLoginAndLockScreensOnly) {
  start_with();
  const std::string chat = "4915112345678@s.whatsapp.net";
  auto centre_of = [&](std::string_view text) {
    const auto r = screen->settled(*app).where(text);
    return r ? r->center().y : -1.0f;
  };
  tandrel::titlebar::set_enabled(false);
  const float plain = centre_of("Velmora");
  tandrel::titlebar::set_enabled(true);
  const float stripped = centre_of("Velmora");
  EXPECT_NEAR(stripped - plain, 30.0f, 0.6f) << "the card is centred below a 60-point strip";
  link_state(LinkState::of(Kind::Connected));
  workers.report("1", backend::WorkerReport{backend::WorkerReport::Chats{{app::testing::row(chat, 100)}}});
  screen->settled(*app);
  const float row_with_bar = app->screen.chat_rows.at(chat).min.y;
  tandrel::titlebar::set_enabled(false);
  screen->settled(*app);
  EXPECT_EQ(app->screen.chat_rows.at(chat).min.y, row_with_bar) << "the main layout has no strip";
}

// A real window, driven by xdotool: Tab moves through every control of the login screen.
struct TabHarness : gui::shell::App {
  app::App* app = nullptr;
  std::mutex mutex;
  std::vector<std::optional<gui::Id>> focus;  // per frame
  std::atomic<std::uint64_t> frames{0};
  std::atomic<bool> done{false};
  void update(gui::Context& ctx) override {
    app->update(&ctx);
    app->toasts.clear();  // the failure's toast has controls of its own
    app->ui(ctx);
    const auto focused = ctx.focused();
    {
      std::lock_guard lock(mutex);
      focus.push_back(focused);
    }
    ++frames;
    ctx.request_repaint_after(gui::Duration(0.05));
    if (done) ctx.send_viewport_cmd(gui::viewport_command::Close{});
  }
};

TEST_F(WindowScreens, TabReachesEveryControlOfTheLoginScreen) {
  ASSERT_FALSE(run_command("command -v xdotool").empty()) << "xdotool is missing (scripts/packages/gui.txt)";
  gui::shell::NativeOptions options;
  options.title = "Velmora tab";
  options.inner_size = {900, 760};
  options.vsync = false;
  auto sh = gui::shell::Shell::create(options);
  ASSERT_TRUE(sh.has_value()) << gui::shell::message(sh.error());
  (*sh)->context().set_fonts(fixed_fonts());
  start_with();
  app->wake = [s = sh->get()] { s->wake(); };
  for (auto& [id, side] : workers.sides) side.wake = app->wake;
  link_state(LinkState::of(Kind::Failed, "The archive could not be unlocked with its OS keyring key."));
  TabHarness harness;
  harness.app = app.get();
  std::string failure;
  std::vector<C> seen;
  auto drive = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    auto wait_for = [&](auto&& cond) {
      while (!cond() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
      return cond();
    };
    auto focused_now = [&] {
      std::lock_guard lock(harness.mutex);
      return harness.focus.empty() ? std::optional<gui::Id>{} : harness.focus.back();
    };
    if (!wait_for([&] { return harness.frames > 3; })) return void(failure = "no frames");
    const std::string win = run_command("xdotool search --sync --name 'Velmora tab' | head -1");
    if (win.empty()) return void(failure = "xdotool found no window");
    run_command("xdotool windowfocus --sync " + win);
    std::vector<gui::Id> reached;
    for (int i = 0; i < 4; ++i) {
      const auto before = focused_now();
      run_command("xdotool key Tab");
      if (!wait_for([&] { return focused_now() && focused_now() != before; }))
        return void(failure = "Tab moved no focus");
      reached.push_back(*focused_now());
    }
    // Two controls, in order, then round again.
    if (reached[0] == reached[1] || reached[2] != reached[0] || reached[3] != reached[1])
      return void(failure = "Tab did not cycle through two controls");
    // The first is "Try again": Return on it asks the worker to reconnect.
    const auto on_second = focused_now();
    run_command("xdotool key Tab");
    if (!wait_for([&] { return focused_now() && focused_now() != on_second; })) return void(failure = "Tab stuck");
    run_command("xdotool key Return");
    if (!wait_for([&] {
          for (auto& c : workers.take("1")) seen.push_back(std::move(c));
          return !app::testing::only<C::ReconnectNow>(seen).empty();
        }))
      return void(failure = "Return on the first control sent no ReconnectNow");
  };
  std::thread driver([&] {
    drive();
    harness.done = true;
    (*sh)->wake();
  });
  (*sh)->run(harness);
  driver.join();
  EXPECT_TRUE(failure.empty()) << failure;
  app.reset();
  sh->reset();
}

}  // namespace
}  // namespace velmora::ui
