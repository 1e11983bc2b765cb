// The screens' decisions without a window: which view a link state gets, how codes and counts read, when
// toasts fade, what the status banner says, the lock screen's back-off, and the actions the login and lock
// screens queue reaching the worker as their commands.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "../../../app/tests/state/app_fixture.h"
#include "velmora/ui/lock.h"
#include "velmora/ui/login.h"
#include "velmora/ui/logo.h"
#include "velmora/ui/pieces.h"
#include "velmora/ui/testing/screen.h"
#include "velmora/ui/window.h"

namespace velmora::ui {
namespace {

using backend::LinkState;
using Kind = LinkState::Kind;
using C = backend::WorkerCommand;
namespace gui = platform::gui;

LinkState unlinked(std::optional<std::string> qr, std::optional<std::string> code, std::optional<std::string> phone) {
  LinkState s = LinkState::of(Kind::Unlinked);
  s.qr_code = std::move(qr);
  s.pairing_code = std::move(code);
  s.pairing_phone = std::move(phone);
  return s;
}

TEST(LoginView, EachLinkStateHasItsView) {
  using login::View;
  struct Case {
    const char* name;
    LinkState state;
    View view;
  } cases[] = {
      {"starting", LinkState::of(Kind::Starting), View::Connecting},
      {"connecting", LinkState::of(Kind::Connecting), View::Connecting},
      {"connected", LinkState::of(Kind::Connected), View::WaitingForChats},
      {"disconnected", LinkState::of(Kind::Disconnected, "timeout"), View::WaitingForChats},
      {"code and qr", unlinked("2@qr", "ABCD1234", std::nullopt), View::PairingCode},
      {"phone and qr", unlinked("2@qr", std::nullopt, "4915112345678"), View::RequestingCode},
      {"qr", unlinked("2@qr", std::nullopt, std::nullopt), View::Qr},
      {"nothing yet", unlinked(std::nullopt, std::nullopt, std::nullopt), View::WaitingForCode},
      {"logged out", LinkState::of(Kind::LoggedOut), View::LoggedOut},
      {"failed", LinkState::of(Kind::Failed, "no"), View::Failed},
  };
  for (const auto& c : cases) EXPECT_EQ(login::view_of(c.state), c.view) << c.name;
}

TEST(LoginView, EightCharacterCodesAreHyphenatedAndOthersKept) {
  struct Case {
    std::string code, shown;
  } cases[] = {
      {"ABCD1234", "ABCD-1234"},
      {"AB-D1234", "AB-D1234"},
      {"ABCD12345", "ABCD12345"},
      {"ABC", "ABC"},
      {"", ""},
      {"ABC\xC3\xA9"
       "123",
       "ABC\xC3\xA9"
       "123"},
      {"AB\xC3\xA9"
       "D123",
       "AB\xC3\xA9-D123"},
  };
  for (const auto& c : cases) EXPECT_EQ(login::display_code(c.code), c.shown) << c.code;
}

TEST(LoginView, OnlyArchiveKeyFailuresOfferToStartOver) {
  struct Case {
    const char* message;
    bool start_over;
  } cases[] = {
      {"The archive could not be unlocked with its OS keyring key.", true},
      {"The OS keyring key is missing for this account", true},
      {"The archive key in the OS keyring is invalid", true},
      {"archive key trouble", false},
      {"the os keyring key is missing", false},
      {"Could not connect", false},
  };
  for (const auto& c : cases) EXPECT_EQ(login::archive_key_problem(c.message), c.start_over) << c.message;
}

TEST(WindowRoot, TheLoginScreenStandsUntilAnAccountHasChatsOrConnects) {
  struct Case {
    LinkState state;
    std::size_t chats;
    bool login;
  } cases[] = {
      {LinkState::of(Kind::Starting), 0, true},
      {LinkState::of(Kind::Starting), 3, false},
      {unlinked("q", {}, {}), 0, true},
      {LinkState::of(Kind::Failed, "x"), 0, true},
      {LinkState::of(Kind::Failed, "x"), 2, false},
      {LinkState::of(Kind::LoggedOut), 2, true},
      {LinkState::of(Kind::Connecting), 0, false},
      {LinkState::of(Kind::Connected), 0, false},
      {LinkState::of(Kind::Disconnected, "r"), 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shows_login_screen(c.state, c.chats), c.login) << c.state.name() << " with " << c.chats << " chats";
}

TEST(Toasts, TransientToastsFadeInStayAndFadeOut) {
  struct Case {
    double age;
    float opacity;
  } cases[] = {{0, 0}, {0.075, 0.5f}, {0.15, 1}, {1.0, 1}, {2.8, 1}, {3.0, 0.5f}, {3.2, 0}, {5.0, 0}, {-1, 0}};
  for (const auto& c : cases) EXPECT_NEAR(toast_opacity(c.age), c.opacity, 1e-4) << c.age;
  EXPECT_EQ(toast_wrap_width(1000), 360);
  EXPECT_EQ(toast_wrap_width(400), 250);
  EXPECT_EQ(toast_wrap_width(200), 80);
}

TEST(LockScreen, TheBackOffDoublesFromTheThirdFailureUpToThirtySeconds) {
  using std::chrono::seconds;
  EXPECT_EQ(app::LockScreenState::backoff(0), std::nullopt);
  EXPECT_EQ(app::LockScreenState::backoff(2), std::nullopt);
  const std::pair<std::uint32_t, long> cases[] = {{3, 1},  {4, 2},  {5, 4},   {6, 8},
                                                  {7, 16}, {8, 30}, {40, 30}, {0xFFFFFFFF, 30}};
  for (auto [failures, wait] : cases) EXPECT_EQ(app::LockScreenState::backoff(failures), seconds(wait)) << failures;
  using namespace std::chrono_literals;
  EXPECT_EQ(lock::countdown_seconds(1200ms), 2u);
  EXPECT_EQ(lock::countdown_seconds(50ms), 1u);
  EXPECT_EQ(lock::countdown_seconds(1s), 1u);
  EXPECT_EQ(lock::countdown_seconds(0s), 1u);
}

TEST(Pieces, PlaceholdersAreReplacedEverywhereAndOnlyByName) {
  EXPECT_EQ(fill("Offline ({reason}). Reconnecting…", "reason", "{percent}"), "Offline ({percent}). Reconnecting…");
  EXPECT_EQ(fill("{a}{a}", "a", "{a}"), "{a}{a}");
  EXPECT_EQ(fill("no placeholder", "a", "x"), "no placeholder");
  EXPECT_EQ(tr(nullptr, "Theme", "Theme"), "Theme");
  EXPECT_EQ(tr_ctx(nullptr, "label colour", "Blue", "Blue"), "Blue");
}

TEST(Pieces, LabelColoursAreNamedByTheirExactText) {
  const std::pair<const char*, const char*> cases[] = {
      {"#3b82f6", "Blue"},   {"#0ea5e9", "Sky blue"}, {"#64748b", "Grey"},
      {"#3B82F6", "Colour"}, {"#3b82f6 ", "Colour"},  {"", "Colour"},
  };
  for (auto [text, name] : cases) {
    const auto info = label_colour_description(true, settings::Language::En, text);
    EXPECT_EQ(info.label, name) << text;
    EXPECT_EQ(info.role, gui::a11y::Role::RadioButton);
    EXPECT_EQ(info.selected, gui::a11y::Selected::Yes);
  }
  const auto theme = theme_choice_description(false, settings::Language::De, "Nord");
  EXPECT_EQ(theme.role, gui::a11y::Role::ComboBox);
  EXPECT_FALSE(theme.enabled);
  EXPECT_EQ(theme.label, "Theme");
  EXPECT_EQ(theme.value_text, "Nord");
}

TEST(Pieces, FullDatesAndTheDateFilterDescription) {
  using namespace std::chrono;
  struct Case {
    year_month_day day;
    std::string_view text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {2026y / December / 18d, "Friday, 18 December 2026"},
           {2024y / February / 29d, "Thursday, 29 February 2024"},
           {2000y / January / 1d, "Saturday, 1 January 2000"},
           {1999y / December / 31d, "Friday, 31 December 1999"},
           {2023y / February / 29d, ""},
       }) {
    EXPECT_EQ(full_date_label(settings::Language::En, c.day), c.text);
  }
  const auto info = date_filter_description(settings::Language::En, 2026y / December / 18d, "Filter by date");
  EXPECT_EQ(info.role, gui::a11y::Role::Button);
  EXPECT_TRUE(info.enabled);
  EXPECT_FALSE(info.selected.has_value());
  EXPECT_EQ(info.label, "Filter by date: Friday, 18 December 2026");
  EXPECT_FALSE(info.value_text.has_value());
}

TEST(Logo, SmallMarksUseThePlainDrawingAndEveryMarkIsAtLeastOnePixel) {
  EXPECT_EQ(logo_pixels(1.0f, 64), 64u);
  EXPECT_EQ(logo_pixels(1.0f, 32), 32u);
  EXPECT_EQ(logo_pixels(1.25f, 32), 40u);
  EXPECT_EQ(logo_pixels(1.0f, 0.2f), 1u);
  EXPECT_EQ(logo_pixels(1.0f, std::nanf("")), 1u);
  EXPECT_NE(logo_svg(39), logo_svg(40));
  EXPECT_EQ(logo_svg(1), logo_svg(39));
}

TEST(Card, TheCardIsCentredNeverNegativeAndCappedByTheWindow) {
  const gui::Rect area = gui::Rect::from_min_size({0, 0}, {1000, 800});
  const gui::Rect first = card_rect(area, 560);
  EXPECT_EQ(first.width(), 460);
  EXPECT_EQ(first.height(), 560);
  EXPECT_EQ(first.center(), area.center());
  EXPECT_EQ(card_rect(area, 2000).height(), 776);
  const gui::Rect tiny = card_rect(gui::Rect::from_min_size({0, 0}, {20, 10}), 560);
  EXPECT_EQ(tiny.width(), 0);
  EXPECT_EQ(tiny.height(), 0);
}

class ScreensState : public app::testing::AppFixture {
 protected:
  std::vector<C> commands() { return workers.take("1"); }
  void perform(app::UiAction a) {
    app->actions.push_back(std::move(a));
    app->perform_queued_actions(nullptr);
  }
};

TEST_F(ScreensState, ThePhoneNumberKeepsItsDigitsAndNeedsSeven) {
  start();
  (void)commands();
  perform(app::action::LinkWithPhoneNumber{"+1 (555) 12"});
  EXPECT_TRUE(app::testing::only<C::LinkWithPhoneNumber>(commands()).empty());
  ASSERT_FALSE(app->toasts.empty());
  EXPECT_EQ(app->toasts.back().text, "Enter the phone number with its country code, using digits only");
  EXPECT_TRUE(app->toasts.back().is_error);
  perform(app::action::LinkWithPhoneNumber{"+1 (555) 1234"});
  const auto sent = app::testing::only<C::LinkWithPhoneNumber>(commands());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].phone, "15551234");
}

TEST_F(ScreensState, TryAgainReconnects) {
  start();
  (void)commands();
  perform(app::action::ReconnectNow{});
  EXPECT_EQ(app::testing::only<C::ReconnectNow>(commands()).size(), 1u);
}

TEST_F(ScreensState, UnlinkFromTheLockScreenUnlinksEveryAccountAndStaysUnlinking) {
  settings::Settings s;
  s.app_lock_hash = app_lock::hash_password("secret1", 1000);
  start(R"({"next_id": 3, "active": "1", "order": ["1", "2"]})", s);
  ASSERT_EQ(app->accounts.size(), 2u);
  ASSERT_TRUE(app->locked);
  (void)workers.take("1");
  (void)workers.take("2");
  perform(app::action::SetLockScreenStep{1});
  EXPECT_EQ(app->lock_screen.mode, 1);
  perform(app::action::ResetLockedApp{});
  EXPECT_EQ(app->lock_screen.mode, 2);
  EXPECT_EQ(app::testing::only<C::Unlink>(workers.take("1")).size(), 1u);
  EXPECT_EQ(app::testing::only<C::Unlink>(workers.take("2")).size(), 1u);
  perform(app::action::SetLockScreenStep{0});
  EXPECT_EQ(app->lock_screen.mode, 2);
}

TEST_F(ScreensState, ResetOutsideTheLockDoesNothing) {
  start();
  (void)commands();
  perform(app::action::ResetLockedApp{});
  EXPECT_TRUE(app::testing::only<C::Unlink>(commands()).empty());
  EXPECT_EQ(app->lock_screen.mode, 0);
}

// The check runs on its own thread; the wake it makes ends the wait.
class UnlockCheck : public ScreensState {
 protected:
  void arm() {
    app->wake = [this] {
      std::lock_guard lock(mutex);
      ++wakes;
      cv.notify_all();
    };
  }
  void check(std::string password) {
    const int before = wakes;
    app->lock_screen.typed = std::move(password);
    perform(app::action::UnlockApp{});
    ASSERT_TRUE(app->lock_screen.pending.has_value());
    EXPECT_TRUE(app->lock_screen.typed.empty());
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return wakes > before; }));
    lock.unlock();
    frame();
    EXPECT_FALSE(app->lock_screen.pending.has_value());
  }
  std::mutex mutex;
  std::condition_variable cv;
  int wakes = 0;
};

TEST_F(UnlockCheck, WrongPasswordsBackOffAndTheRightOneUnlocks) {
  settings::Settings s;
  s.app_lock_hash = app_lock::hash_password("secret1", 1000);
  start({}, s);
  arm();
  ASSERT_TRUE(app->locked);
  check("wrong-1");
  EXPECT_TRUE(app->lock_screen.wrong);
  EXPECT_EQ(app->lock_screen.failures, 1u);
  EXPECT_FALSE(app->lock_screen.lockout_until);
  check("wrong-2");
  check("wrong-3");
  EXPECT_EQ(app->lock_screen.failures, 3u);
  ASSERT_TRUE(app->lock_screen.lockout_until);
  EXPECT_EQ(*app->lock_screen.lockout_until - now, std::chrono::seconds(1));
  // No check starts during the lockout.
  app->lock_screen.typed = "secret1";
  perform(app::action::UnlockApp{});
  EXPECT_FALSE(app->lock_screen.pending.has_value());
  EXPECT_EQ(app->lock_screen.typed, "secret1");
  advance(std::chrono::seconds(1));
  check("secret1");
  EXPECT_FALSE(app->locked);
  EXPECT_EQ(app->lock_screen.failures, 0u);
  EXPECT_FALSE(app->lock_screen.wrong);
  EXPECT_FALSE(app->lock_screen.lockout_until);
}

TEST_F(ScreensState, TheStatusBannerFollowsTheLinkStateAndHistoryLoad) {
  start();
  auto& acc = app->accounts[0];
  struct Case {
    LinkState state;
    bool loading;
    std::optional<std::uint32_t> percent;
    std::optional<std::string> text;
    bool action;
  } cases[] = {
      {LinkState::of(Kind::Starting), false, {}, "Connecting to WhatsApp…", false},
      {LinkState::of(Kind::LoggedOut), false, {}, "Not linked to a phone", false},
      {LinkState::of(Kind::Connected), true, 0u, "Loading chat history… 0%", false},
      {LinkState::of(Kind::Connected), true, {}, "Loading chat history…", false},
      {LinkState::of(Kind::Connected), false, {}, std::nullopt, false},
      {LinkState::of(Kind::Disconnected, "{percent}"), false, {}, "Offline ({percent}). Reconnecting…", true},
      {LinkState::of(Kind::Failed, "Das Archiv fehlt"), false, {}, "Das Archiv fehlt", true},
  };
  for (const auto& c : cases) {
    acc.link_state = c.state;
    acc.history_loading = c.loading;
    acc.history_percent = c.percent;
    const auto values = banner_values(*app);
    ASSERT_EQ(values.has_value(), c.text.has_value()) << c.state.name();
    if (!values) continue;
    EXPECT_EQ(values->text, *c.text);
    EXPECT_EQ(values->action, c.action) << c.state.name();
  }
  acc.link_state = LinkState::of(Kind::Connected);
  acc.history_loading = false;
  app->latest_release = backend::Release{"2.1.0", "notes", std::nullopt};
  const auto update = banner_values(*app);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->text, "Velmora 2.1.0 is available");
}

TEST_F(ScreensState, TheWorkersHistoryStatusReachesTheBanner) {
  start();
  workers.report("1", backend::WorkerReport{backend::WorkerReport::LinkState{LinkState::of(Kind::Connected)}});
  workers.report("1", backend::WorkerReport{backend::WorkerReport::HistoryStatus{true}});
  frame();
  auto values = banner_values(*app);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->text, "Loading chat history…");
  workers.report("1", backend::WorkerReport{backend::WorkerReport::HistoryStatus{false}});
  frame();
  EXPECT_FALSE(banner_values(*app));
}

TEST_F(ScreensState, TheChatBackgroundIsTheThemeColourOrTheChosenOne) {
  start();
  app->palette = app::builtin_palette(settings::Appearance::Light, false);
  const auto chat = app->palette.chat();
  EXPECT_EQ(chat_background_colour(*app), gui::Color32::from_rgba_premultiplied(chat.r, chat.g, chat.b, chat.a));
  app->settings.wallpaper_color = settings::ChatTheme{12};
  EXPECT_EQ(chat_background_colour(*app), gui::Color32::from_rgb(254, 239, 169));
  app->view = 2;
  const auto panel = app->palette.colours[1];
  EXPECT_EQ(chat_background_colour(*app), gui::Color32::from_rgba_premultiplied(panel.r, panel.g, panel.b, panel.a));
}

// The text shape drawn for `text`, if any.
const gui::TextShape* text_shape(const gui::FullOutput& out, std::string_view text) {
  for (const auto& clipped : out.shapes)
    if (const auto* t = std::get_if<gui::TextShape>(&clipped.shape.v); t && t->galley && t->galley->text() == text)
      return t;
  return nullptr;
}

// The centre of the accessible node labelled `label`.
std::optional<gui::Pos2> centre_of(const gui::FullOutput& out, std::string_view label) {
  if (!out.platform_output.accessibility_tree) return std::nullopt;
  for (const auto& [id, node] : out.platform_output.accessibility_tree->nodes)
    if (node.label == label && node.bounds.is_positive()) return node.bounds.center();
  return std::nullopt;
}

TEST_F(ScreensState, AConfirmationQueuesItsActionThenTheCloseAndCancelOnlyCloses) {
  start();
  const auto p = ui_palette(app->palette);
  ui::testing::Screen screen({{0, 0}, {480, 360}});
  screen.ctx.set_accessibility_enabled(true);
  const std::vector<std::string> paragraphs{"The chat is removed from this computer.", "This cannot be undone."};
  auto build = [&](gui::Ui& ui) {
    confirm_dialog_body(*app, ui, "Delete chat?", paragraphs, "Delete", app::action::ReconnectNow{});
  };
  const auto out = screen.frame(build);
  const auto* first = text_shape(out, paragraphs[0]);
  const auto* second = text_shape(out, paragraphs[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->galley->job->sections.at(0).format.font_id.size, 13.5f);
  EXPECT_EQ(first->galley->job->sections.at(0).format.color, p.text);
  EXPECT_EQ(second->galley->job->sections.at(0).format.font_id.size, 13.0f);
  EXPECT_EQ(second->galley->job->sections.at(0).format.color, p.secondary);
  const auto* title = text_shape(out, "Delete chat?");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->galley->job->sections.at(0).format.font_id.size, 18.0f);
  EXPECT_TRUE(app->actions.empty()) << "nothing is queued without a click";

  struct Case {
    std::string_view button;
    std::size_t queued;
  };
  for (const Case& c : {Case{"Delete", 2}, Case{"Cancel", 1}, Case{"Close", 1}}) {
    app->actions.clear();
    const auto at = centre_of(screen.frame(build), c.button);
    ASSERT_TRUE(at) << c.button;
    (void)screen.click(build, *at);
    ASSERT_EQ(app->actions.size(), c.queued) << c.button;
    if (c.queued == 2) {
      EXPECT_TRUE(std::holds_alternative<app::action::ReconnectNow>(app->actions[0]));
    }
    EXPECT_TRUE(std::holds_alternative<app::action::CloseDialog>(app->actions.back())) << c.button;
  }
}

TEST_F(ScreensState, TheContactNameFieldsEditTheAccountsFormAndKeepTheirIds) {
  start();
  ui::testing::Screen screen({{0, 0}, {480, 360}});
  const NameFieldStyle first_style{"First name", gui::Color32::from_rgb(1, 2, 3), gui::Color32::from_rgb(4, 5, 6), 200,
                                   true};
  NameFieldStyle last_style = first_style;
  last_style.hint = "Surname";
  gui::Response first, last;
  auto build = [&](gui::Ui& ui) {
    first = contact_first_name_field(*app, ui, first_style);
    last = contact_last_name_field(*app, ui, last_style);
  };
  const auto out = screen.frame(build);
  EXPECT_EQ(first.id, gui::Id::make("contact-first"));
  EXPECT_EQ(last.id, gui::Id::make("contact-last"));
  const auto* hint = text_shape(out, "Surname");
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->galley->job->sections.at(0).format.font_id.size, 16.0f);
  EXPECT_EQ(hint->galley->job->sections.at(0).format.color, last_style.hint_colour);

  screen.ctx.request_focus(last.id);
  (void)screen.frame(build, {gui::TextEvent{"Lovelace"}});
  screen.ctx.request_focus(first.id);
  (void)screen.frame(build, {gui::TextEvent{"Ada"}});
  ASSERT_TRUE(app->account().contact_form.has_value());
  EXPECT_EQ(app->account().contact_form->first, "Ada");
  EXPECT_EQ(app->account().contact_form->second, "Lovelace");
}

}  // namespace
}  // namespace velmora::ui
