// The composer area drawn headless from a real application state whose worker is a recorder: its texts, the
// send rules, the reply and editing bars, the link preview's request and report, upload cards, the hint line,
// the banners, the attachment strip and the suggestion lists.
#include "velmora/ui/conversation/composer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app_fixture.h"
#include "velmora/ui/context_setup.h"
#include "velmora/ui/conversation/conversation.h"
#include "velmora/ui/testing/screen.h"
#include "zadazi/crypto/siphash.h"

namespace velmora::ui::conversation {
namespace {

using app::testing::AppFixture;
using R = backend::WorkerReport;
using testing::Screen;

constexpr std::int64_t kNow = 1'765'972'800;

const Palette& dark() { return tandrel::theme::base_palette(tandrel::theme::PaletteBase::Dark); }

TEST(ComposerTexts, UploadCardsVoiceLengthsSizesAndHints) {
  EXPECT_EQ(clock_text(59), "0:59");
  EXPECT_EQ(clock_text(125), "2:05");
  EXPECT_EQ(clock_text(3600), "60:00");
  EXPECT_EQ(voice_note_length(19'200), "0:01");  // 0.4 s
  EXPECT_EQ(voice_note_length(9'600), "0:01");   // 0.2 s
  EXPECT_EQ(voice_note_length(61 * 48'000), "1:01");
  EXPECT_EQ(clock_text(75), "1:15");
  EXPECT_EQ(attachment_preview::format_file_size(999), "999 B");
  EXPECT_EQ(attachment_preview::format_file_size(1536), "1.5KB");
  EXPECT_EQ(attachment_preview::format_file_size(5 * 1024 * 1024), "5.0MB");
  EXPECT_EQ(
      hint_text(true),
      "Enter sends \u00b7 Shift+Enter for a new line \u00b7 *bold* _italic_ ~strike~ \u00b7 Ctrl+V pastes a picture");
  EXPECT_EQ(hint_text(false), "Ctrl+Enter sends \u00b7 *bold* _italic_ ~strike~ \u00b7 Ctrl+V pastes a picture");
  const std::string id = preview_thumbnail_id("https://example.com/");
  ASSERT_EQ(id.size(), 17u + 16u);
  EXPECT_EQ(id.substr(0, 17), "composer-preview-");
  EXPECT_EQ(std::stoull(id.substr(17), nullptr, 16), zadazi::crypto::siphash13_text({0, 0}, "https://example.com/"));
  EXPECT_NE(id, preview_thumbnail_id("https://example.org/"));
}

TEST(ComposerTexts, TheLevelMeterShowsTheNewestLevelsAtTheRight) {
  // Room for 3 bars, 5 levels: the newest three, the newest ending 1 point before the right edge.
  const auto bars = meter_bars(100, 9, {0.0f, 0.0f, 0.0f, 0.25f, 1.0f});
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_FLOAT_EQ(bars[0].x, 91);
  EXPECT_FLOAT_EQ(bars[0].height, 2);  // silence
  EXPECT_FLOAT_EQ(bars[1].height, 26);
  EXPECT_FLOAT_EQ(bars[2].x, 97);
  EXPECT_FLOAT_EQ(bars[2].height, 26);
  // Fewer levels than bars hug the right edge.
  const auto few = meter_bars(100, 300, {0.1f});
  ASSERT_EQ(few.size(), 1u);
  EXPECT_FLOAT_EQ(few[0].x, 97);
  EXPECT_TRUE(meter_bars(100, 300, {}).empty());
}

TEST(ComposerSuggestions, QueriesAndEmojiRanks) {
  struct Case {
    const char* text;
    std::size_t cursor;
    char marker;
    std::optional<std::string> query;
  };
  const std::vector<Case> cases = {
      {":jo", 3, ':', "jo"},
      {"hi :", 4, ':', ""},
      {"hi:jo", 5, ':', std::nullopt},
      {":jo x", 5, ':', std::nullopt},
      {"@an", 3, '@', "an"},
      {"x@an", 4, '@', std::nullopt},
      {"caf\u00e9 @\u00e9l", 8, '@', "\u00e9l"},
      {"no marker", 9, '@', std::nullopt},
  };
  for (const auto& c : cases) {
    auto q = marker_query(c.text, c.cursor, c.marker);
    ASSERT_EQ(q.has_value(), c.query.has_value()) << c.text;
    if (q) {
      EXPECT_EQ(q->text, *c.query) << c.text;
    }
  }
  // ":" alone: the recent emoji first, padded from the table to six.
  auto recent = emoji_suggestions("", {"\xF0\x9F\x98\x82"});
  ASSERT_EQ(recent.size(), 6u);
  EXPECT_EQ(recent[0].emoji, "\xF0\x9F\x98\x82");
  // A name equal to the query ranks before names that merely contain it.
  auto joy = emoji_suggestions("JOY", {});
  ASSERT_FALSE(joy.empty());
  EXPECT_LE(joy.size(), 6u);
  for (const auto& s : joy) EXPECT_NE(s.name.find("joy"), std::string::npos) << s.name;
  EXPECT_TRUE(emoji_suggestions("qqqxqq", {}).empty());
}

class ComposerArea : public AppFixture {
 protected:
  const std::string chat_id = "111@s.whatsapp.net";
  void SetUp() override {
    start();
    setup_ui_context(s.ctx);
    s.ctx.set_accessibility_enabled(true);
    workers.report("1", R{R::Chats{{app::testing::row(chat_id, kNow)}}});
    frame();
    app->actions.push_back(app::action::OpenChat{chat_id, "", false});
    frame();
    auto m = app::testing::message(chat_id, "m1", kNow - 60, "*hello* there");
    m.from_me = true;
    workers.report("1", R{R::ChatMessagesChanged{chat_id, {m}, false, true}});
    frame();
    (void)workers.take("1");
  }
  // The pane keeps last frame's height for the composer: a frame without input lets a change settle first.
  gui::FullOutput draw(std::vector<gui::Event> events = {}) {
    auto paint = [&](gui::Ui& ui) { conversation::conversation(*app, ui, dark()); };
    s.frame(paint);
    return out = s.frame(paint, std::move(events));
  }
  // The node labelled `label` in the last frame's accessibility tree.
  std::optional<gui::a11y::NodeInfo> node(std::string_view label) const {
    if (!out.platform_output.accessibility_tree) return std::nullopt;
    for (const auto& [id, n] : out.platform_output.accessibility_tree->nodes)
      if (n.label == label) return n;
    return std::nullopt;
  }
  bool shows(std::string_view label) const { return node(label).has_value(); }
  void click(std::string_view label) {
    auto n = node(label);
    ASSERT_TRUE(n) << label;
    s.click([&](gui::Ui& ui) { conversation::conversation(*app, ui, dark()); }, n->bounds.center());
  }
  template <class A>
  const A* queued() const {
    for (const auto& a : app->actions)
      if (auto* p = std::get_if<A>(&a)) return p;
    return nullptr;
  }
  void focus() {
    draw();
    s.ctx.request_focus(app::App::composer_id());
    draw();
  }

  Screen s{{{0, 0}, {900, 700}}};
  gui::FullOutput out;
};

TEST_F(ComposerArea, SendingTakesTheTextBlankTextStaysAndAttachmentsGoWithAnEmptyCaption) {
  focus();
  app->composer.text = "   ";
  draw({Screen::key(gui::Key::Enter)});
  EXPECT_EQ(queued<app::action::SendText>(), nullptr);
  EXPECT_EQ(app->composer.text, "   ");
  app->composer.text = " hi ";
  draw({Screen::key(gui::Key::Enter)});
  const auto* sent = queued<app::action::SendText>();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->text, " hi ");
  EXPECT_EQ(sent->chat, chat_id);
  EXPECT_TRUE(app->composer.text.empty());
  EXPECT_TRUE(app->follow_newest[0]);
  app->actions.clear();
  app::StagedAttachment file;
  file.kind = app::StagedAttachment::File;
  file.path = "/tmp/report.pdf";
  file.id = 7;
  app->staged.push_back(file);
  focus();
  draw({Screen::key(gui::Key::Enter)});
  const auto* staged = queued<app::action::SendStagedAttachments>();
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(staged->caption, "");
  EXPECT_EQ(staged->chat, chat_id);
}

TEST_F(ComposerArea, ReplyAndEditingBars) {
  app->reply_to = app::ReplyTarget{"m1", std::nullopt};
  draw();
  EXPECT_TRUE(shows("Replying to You"));
  EXPECT_TRUE(shows("*hello* there") || shows("hello there"));
  app->actions.clear();
  click("Cancel reply (Esc)");
  EXPECT_NE(queued<app::action::CancelReply>(), nullptr);
  EXPECT_EQ(queued<app::action::CancelEdit>(), nullptr);
  // A target that is not loaded and names no chat of its own is dropped; one of another chat shows the fallback.
  app->actions.clear();
  app->reply_to = app::ReplyTarget{"gone", std::nullopt};
  draw();
  EXPECT_FALSE(app->reply_to.has_value());
  app->reply_to = app::ReplyTarget{"gone", std::string("120363@g.us")};
  draw();
  EXPECT_TRUE(shows("Original group message unavailable"));
  app->reply_to.reset();
  // Editing: no attach or emoji button, the bar's cancel stops editing.
  app->editing = "m1";
  app->composer.text = "hello";
  draw();
  draw();
  EXPECT_TRUE(shows("Editing message"));
  EXPECT_FALSE(shows("Attach"));
  EXPECT_FALSE(shows("Emoji, GIFs, and stickers"));
  app->actions.clear();
  click("Stop editing (Esc)");
  EXPECT_NE(queued<app::action::CancelEdit>(), nullptr);
}

TEST_F(ComposerArea, TheLinkPreviewIsAskedForAfterTheTypingPauseShownAndDismissed) {
  workers.report("1", R{R::AccountMeta{false}});
  frame();
  app->composer.text = "look https://Example.com/page";
  frame();
  EXPECT_TRUE(app::testing::only<backend::WorkerCommand::FetchLinkPreview>(workers.take("1")).empty());
  advance(std::chrono::milliseconds(600));
  frame();
  const auto asked = app::testing::only<backend::WorkerCommand::FetchLinkPreview>(workers.take("1"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].link, "https://example.com/page");
  draw();
  EXPECT_TRUE(shows("Loading preview\u2026"));
  backend::FetchedLinkPreview preview;
  preview.url = "https://example.com/page";
  preview.title = "Example page";
  preview.thumbnail = std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0x00};  // not a picture: shown as a failed image
  workers.report("1", R{R::LinkPreview{"https://example.com/page", preview}});
  frame();
  draw();
  EXPECT_TRUE(shows("Example page"));
  // The text goes out with the preview the composer showed.
  app->actions.push_back(app::action::SendText{chat_id, app->composer.text, std::nullopt});
  app->perform_queued_actions(&s.ctx);
  const auto sent = app::testing::only<backend::WorkerCommand::SendText>(workers.take("1"));
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].message.preview.has_value());
  EXPECT_EQ(sent[0].message.preview->title, "Example page");
  app->composer.text = "look https://Example.com/page";
  draw();
  EXPECT_TRUE(shows("Example page"));
  // While editing or with attachments pending no card shows.
  app->editing = "m1";
  draw();
  EXPECT_FALSE(shows("Example page"));
  app->editing.reset();
  // Another first link: no card for it.
  app->composer.text = "https://other.example/";
  draw();
  EXPECT_FALSE(shows("Example page"));
  app->composer.text = "look https://Example.com/page";
  draw();
  app->actions.clear();
  click("Remove link preview");
  ASSERT_NE(queued<app::action::DismissLinkPreview>(), nullptr);
  app->perform_queued_actions(&s.ctx);
  draw();
  EXPECT_FALSE(shows("Example page"));
  // The dismissed link is not asked for again.
  advance(std::chrono::seconds(2));
  frame();
  frame();
  EXPECT_TRUE(app::testing::only<backend::WorkerCommand::FetchLinkPreview>(workers.take("1")).empty());
}

TEST_F(ComposerArea, UploadCardsSayWhatIsSentAndCancelTheClickedOne) {
  auto callback = backend::UploadProgressCallback::create(chat_id, "");
  workers.report("1", (*callback)(37, 59));
  auto other = backend::UploadProgressCallback::create("222@s.whatsapp.net", "/x/clip.mp4");
  workers.report("1", (*other)(10, std::nullopt));
  frame();
  draw();
  EXPECT_TRUE(shows("Sending Photo"));
  EXPECT_TRUE(shows("37% \u00b7 0:59 left"));
  EXPECT_FALSE(shows("Sending clip.mp4"));
  app->actions.clear();
  click("Cancel sending Photo");
  const auto* cancel = queued<app::action::CancelSending>();
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->id, callback->transfer_id());
  app->perform_queued_actions(&s.ctx);
  EXPECT_TRUE(callback->cancel_flag()->load());
  EXPECT_FALSE(other->cancel_flag()->load());
  workers.report("1", R{R::TaskFinished{callback->transfer_id()}});
  frame();
  draw();
  EXPECT_FALSE(shows("Sending Photo"));
}

TEST_F(ComposerArea, TheHintLineFollowsTheSettingAndHides) {
  draw();
  EXPECT_TRUE(shows(hint_text(true)));
  app->settings.enter_sends = false;
  draw();
  EXPECT_TRUE(shows(hint_text(false)));
  app->actions.clear();
  click("Hide shortcut hints (bring them back from Keyboard shortcuts)");
  ASSERT_NE(queued<app::action::SetShortcutHints>(), nullptr);
  app->perform_queued_actions(&s.ctx);
  draw();
  EXPECT_FALSE(shows(hint_text(false)));
}

TEST_F(ComposerArea, BannersReplaceWriting) {
  auto* row = app->chat_row(chat_id);
  row->kind = archive::ChatKind{archive::ChatKind::Broadcast};
  row->left = true;
  draw();
  EXPECT_TRUE(shows("You left this channel"));
  EXPECT_FALSE(shows("Channels are read-only in Velmora"));
  row->left = false;
  draw();
  EXPECT_TRUE(shows("Channels are read-only in Velmora"));
  EXPECT_FALSE(shows("Attach"));
  row->kind = archive::ChatKind{archive::ChatKind::Direct};
  app->account().blocked.insert(chat_id);
  draw();
  EXPECT_TRUE(shows("You blocked this contact"));
  EXPECT_FALSE(shows("Attach"));
}

TEST_F(ComposerArea, TheAttachmentStripLabelsTilesAndReportsRemoval) {
  app::StagedAttachment picture;
  picture.kind = app::StagedAttachment::Picture;
  picture.id = 1;
  app::StagedAttachment file;
  file.kind = app::StagedAttachment::File;
  file.path = "/tmp/report.pdf";
  file.id = 2;
  app->staged = {picture, file};
  draw();
  draw();
  EXPECT_TRUE(shows("Photo 1"));
  EXPECT_TRUE(shows("Attachment 2: report.pdf"));
  EXPECT_TRUE(shows("Add attachments"));
  EXPECT_FALSE(shows(hint_text(true)));  // the strip is shown
  // The current tile's remove control is always there.
  app->actions.clear();
  click("Remove attachment");
  const auto* removed = queued<app::action::RemoveAttachment>();
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->id, 1u);
}

TEST_F(ComposerArea, TheRecordButtonAndTheUnsentVoiceBar) {
  draw();
  app->actions.clear();
  click("Record a voice message");
  EXPECT_NE(queued<app::action::StartVoiceRecording>(), nullptr);
  app->unsent_voice = app::UnsentVoice{chat_id, 61 * 48'000};
  draw();
  EXPECT_TRUE(shows("Voice message (1:01) not sent"));
  EXPECT_TRUE(shows("Send"));  // the pending note makes the last button Send
  app->actions.clear();
  click("Discard voice message");
  EXPECT_NE(queued<app::action::DiscardUnsentVoiceNote>(), nullptr);
}

}  // namespace
}  // namespace velmora::ui::conversation

namespace velmora::ui::conversation {
namespace {

TEST_F(ComposerArea, TheAttachButtonOpensItsMenuAndTheEmojiButtonClosesItFirst) {
  draw();
  app->actions.clear();
  click("Attach");
  ASSERT_NE(queued<app::action::SetAttachMenuOpen>(), nullptr);
  EXPECT_TRUE(queued<app::action::SetAttachMenuOpen>()->open);
  app->perform_queued_actions(&s.ctx);
  draw();
  EXPECT_TRUE(shows("Send files"));
  EXPECT_TRUE(shows("Send as document"));
  EXPECT_TRUE(shows("Send location"));
  EXPECT_TRUE(shows("Create poll"));
  app->actions.clear();
  click("Create poll");
  const auto* dialog = queued<app::action::OpenDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->dialog.kind, app::Dialog::CreatePoll);
  EXPECT_EQ(dialog->dialog.chat, chat_id);
  const auto* closed = queued<app::action::SetAttachMenuOpen>();
  ASSERT_NE(closed, nullptr);
  EXPECT_FALSE(closed->open);
  // The emoji button with the menu open: the menu's close first, then the picker.
  app->actions.clear();
  app->attach_menu_open = true;
  draw();
  app->actions.clear();
  click("Emoji, GIFs, and stickers");
  ASSERT_GE(app->actions.size(), 2u);
  const auto& before = app->actions[app->actions.size() - 2];
  ASSERT_TRUE(std::holds_alternative<app::action::SetAttachMenuOpen>(before));
  EXPECT_FALSE(std::get<app::action::SetAttachMenuOpen>(before).open);
  EXPECT_TRUE(std::holds_alternative<app::action::ToggleComposerPanel>(app->actions.back()));
  // The attach button while the picker is open closes the picker, then opens the menu.
  app->attach_menu_open = false;
  app->composer_panel = 0;
  draw();
  app->actions.clear();
  click("Attach");
  // The message list above may ask for older messages in the same frames.
  std::erase_if(app->actions, [](const auto& a) { return std::holds_alternative<app::action::LoadOlderMessages>(a); });
  ASSERT_GE(app->actions.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<app::action::ClosePickerAndPopups>(app->actions[0]));
  EXPECT_TRUE(std::holds_alternative<app::action::SetAttachMenuOpen>(app->actions[1]));
  EXPECT_FALSE(shows("Send files"));  // from the next frame on
}

TEST_F(ComposerArea, TheEmojiListTakesTheArrowKeysAndEnterReplacesTheQuery) {
  focus();
  draw({gui::TextEvent{"so :face"}});
  ASSERT_EQ(app->composer.text, "so :face");
  draw();
  ASSERT_TRUE(app->actions.empty() || queued<app::action::InsertEmoji>() == nullptr);
  const auto list = emoji_suggestions("face", app->settings.recent_emoji);
  ASSERT_GE(list.size(), 2u);
  EXPECT_TRUE(shows(list[0].name));
  app->emoji_suggestion_index = 0;
  draw({Screen::key(gui::Key::ArrowUp)});
  EXPECT_EQ(app->emoji_suggestion_index, list.size() - 1);  // up from the first is the last
  draw({Screen::key(gui::Key::ArrowDown)});
  EXPECT_EQ(app->emoji_suggestion_index, 0u);
  app->actions.clear();
  draw({Screen::key(gui::Key::Enter)});
  EXPECT_EQ(queued<app::action::SendText>(), nullptr);  // Enter picked, it did not send
  const auto* insert = queued<app::action::InsertEmoji>();
  ASSERT_NE(insert, nullptr);
  EXPECT_EQ(insert->emoji, list[0].emoji);
  EXPECT_EQ(insert->start, 3u);
  EXPECT_EQ(insert->end, 8u);
  app->perform_queued_actions(&s.ctx);
  EXPECT_EQ(app->composer.text, "so " + list[0].emoji);
  EXPECT_EQ(app->settings.recent_emoji.front(), list[0].emoji);
  // A range that cuts a character changes nothing.
  app->composer.text = "\xC3\xA9:x";
  app->actions.push_back(app::action::InsertEmoji{"X", 1, 4});
  app->perform_queued_actions(&s.ctx);
  EXPECT_EQ(app->composer.text, "\xC3\xA9:x");
}

TEST_F(ComposerArea, TheMentionListOfAGroupAndTheEveryoneEntry) {
  const std::string group = "120363@g.us";
  auto row = app::testing::row(group, kNow);
  for (int i = 0; i < 12; ++i) row.participants.push_back("49151000000" + std::to_string(10 + i) + "@s.whatsapp.net");
  workers.report("1", R{R::Chats{{app::testing::row(chat_id, kNow), row}}});
  frame();
  app->actions.push_back(app::action::OpenChat{group, "", false});
  frame();
  const auto* open = app->chat_row(group);
  ASSERT_NE(open, nullptr);
  const auto all = mention_candidates(*app, *open, "");
  ASSERT_EQ(all.size(), 13u);
  EXPECT_EQ(all[0].member, "mention-all");
  EXPECT_EQ(mention_candidates(*app, *open, "4915100000012").size(), 1u);
  focus();
  draw({gui::TextEvent{"hi @"}});
  draw();
  // Five of the thirteen rows are laid out, the list scrolls.
  std::size_t rows = 0;
  for (const auto& c : all) rows += shows(c.name) ? 1 : 0;
  EXPECT_EQ(rows, 5u);
  app->actions.clear();
  draw({Screen::key(gui::Key::Tab)});
  const auto* mention = queued<app::action::InsertMention>();
  ASSERT_NE(mention, nullptr);
  EXPECT_EQ(mention->member, "mention-all");
  EXPECT_EQ(mention->start, 3u);
  EXPECT_EQ(mention->end, 4u);
  app->perform_queued_actions(&s.ctx);
  EXPECT_EQ(app->composer.text, "hi @" + all[0].name + " ");
  // A channel is not a group: nobody to mention.
  auto channel = *open;
  channel.kind = archive::ChatKind{archive::ChatKind::Broadcast};
  EXPECT_TRUE(mention_candidates(*app, channel, "").empty());
}

TEST_F(ComposerArea, ABackgroundOrLatePreviewReportIsDroppedAndTurningPreviewsOffHidesTheCard) {
  workers.report("1", R{R::AccountMeta{false}});
  frame();
  app->composer.text = "https://example.com/a";
  frame();
  advance(std::chrono::seconds(1));
  frame();
  ASSERT_EQ(app::testing::only<backend::WorkerCommand::FetchLinkPreview>(workers.take("1")).size(), 1u);
  // A report for another link leaves the wait as it is.
  backend::FetchedLinkPreview other;
  other.url = "https://example.com/b";
  other.title = "B";
  workers.report("1", R{R::LinkPreview{"https://example.com/b", other}});
  frame();
  ASSERT_TRUE(app->link_preview.has_value());
  EXPECT_EQ(app->link_preview->phase, app::LinkPreviewState::Phase::Loading);
  // No preview: the failed state shows nothing.
  workers.report("1", R{R::LinkPreview{"https://example.com/a", std::nullopt}});
  frame();
  EXPECT_EQ(app->link_preview->phase, app::LinkPreviewState::Phase::Failed);
  draw();
  EXPECT_FALSE(shows("Loading preview\u2026"));
  // Previews switched off: nothing is asked for and the state goes.
  workers.report("1", R{R::AccountMeta{true}});
  frame();
  EXPECT_FALSE(app->link_preview.has_value());
  app->composer.text = "https://example.com/c";
  advance(std::chrono::seconds(1));
  frame();
  frame();
  EXPECT_TRUE(app::testing::only<backend::WorkerCommand::FetchLinkPreview>(workers.take("1")).empty());
}

}  // namespace
}  // namespace velmora::ui::conversation

namespace velmora::ui::conversation {
namespace {

// A recorder whose time and levels the test sets.
struct FakeRecorder : app::VoiceRecorder {
  bool on = true;
  std::chrono::nanoseconds at{0};
  std::vector<float> input;
  std::uint64_t samples = 48'000;
  bool capturing() const override { return on; }
  std::chrono::nanoseconds elapsed() const override { return at; }
  std::vector<float> levels() const override { return input; }
  std::expected<std::uint64_t, std::string> finish() override { return samples; }
};

TEST_F(ComposerArea, TheRecordingBarReplacesTheRowAndItsButtonsQueueTheirActions) {
  FakeRecorder* recorder = nullptr;
  app->start_voice_recorder = [&]() -> std::expected<std::unique_ptr<app::VoiceRecorder>, std::string> {
    auto r = std::make_unique<FakeRecorder>();
    recorder = r.get();
    return r;
  };
  app->actions.push_back(app::action::StartVoiceRecording{});
  app->perform_queued_actions(&s.ctx);
  ASSERT_NE(recorder, nullptr);
  draw();
  EXPECT_TRUE(shows("0:00"));
  EXPECT_TRUE(shows("Discard"));
  EXPECT_FALSE(shows("Attach"));
  EXPECT_FALSE(shows(hint_text(true)));
  recorder->at = std::chrono::seconds(75);
  draw();
  EXPECT_TRUE(shows("1:15"));
  // A recorder that is not capturing reads 0:00.
  recorder->on = false;
  draw();
  EXPECT_TRUE(shows("0:00"));
  app->actions.clear();
  click("Discard");
  EXPECT_NE(queued<app::action::DiscardVoiceRecording>(), nullptr);
  // A blocked contact with a recording: the bar, then the banner, nothing else.
  app->actions.clear();
  app->account().blocked.insert(chat_id);
  draw();
  EXPECT_TRUE(shows("Discard"));
  EXPECT_TRUE(shows("You blocked this contact"));
  EXPECT_FALSE(shows("Message"));
  app->account().blocked.clear();
  // Sending finishes the recording; without a voice send the note stays with the chat.
  app->actions.push_back(app::action::SendVoiceRecording{});
  app->perform_queued_actions(&s.ctx);
  EXPECT_EQ(app->voice_recorder, nullptr);
  ASSERT_TRUE(app->unsent_voice.has_value());
  EXPECT_EQ(app->unsent_voice->samples, 48'000u);
  draw();
  EXPECT_TRUE(shows("Voice message (0:01) not sent"));
}

}  // namespace
}  // namespace velmora::ui::conversation

namespace velmora::ui::conversation {
namespace {

app::StagedAttachment held(std::uint64_t id, std::uint32_t w, std::uint32_t h) {
  app::StagedAttachment a;
  a.kind = app::StagedAttachment::Picture;
  a.id = id;
  a.picture.width = w;
  a.picture.height = h;
  a.picture.rgba = std::make_shared<const std::vector<std::uint8_t>>(std::size_t{w} * h * 4, 200);
  return a;
}

class PreviewPane : public ComposerArea {
 protected:
  gui::FullOutput pane() {
    auto paint = [&](gui::Ui& ui) { attachment_preview::preview_pane(*app, ui, dark()); };
    s.frame(paint);
    return out = s.frame(paint);
  }
};

TEST_F(PreviewPane, AFileShowsItsCardWithTheSizeReadOffTheUiThread) {
  const auto path = dir / "report.PDF";
  std::ofstream(path) << std::string(1536, 'x');
  app::StagedAttachment file;
  file.kind = app::StagedAttachment::File;
  file.path = path;
  file.id = 5;
  app->staged = {file};
  pane();
  EXPECT_TRUE(shows("report.PDF"));
  EXPECT_TRUE(shows("Discard attachments"));
  EXPECT_FALSE(shows("Edit picture"));
  ASSERT_TRUE(attachment_preview::wait_for_file_size(s.ctx, std::chrono::seconds(30)));
  pane();
  EXPECT_TRUE(shows("1.5KB"));
  app->actions.clear();
  auto n = node("Discard attachments");
  ASSERT_TRUE(n);
  s.click([&](gui::Ui& ui) { attachment_preview::preview_pane(*app, ui, dark()); }, n->bounds.center());
  ASSERT_NE(queued<app::action::DiscardComposerDraft>(), nullptr);
  app->composer.text = "caption";
  app->perform_queued_actions(&s.ctx);
  EXPECT_TRUE(app->staged.empty());
  EXPECT_TRUE(app->composer.text.empty());
  // A missing file: the name without a size line.
  file.path = dir / "gone.txt";
  app->staged = {file};
  pane();
  ASSERT_TRUE(attachment_preview::wait_for_file_size(s.ctx, std::chrono::seconds(30)));
  pane();
  EXPECT_TRUE(shows("gone.txt"));
}

TEST_F(PreviewPane, PicturesAreUploadedOnceUnlessTooLargeAndTheStripsPickChoosesTheShownOne) {
  const auto small = held(1, 100, 50), large = held(2, 4000, 3000);
  std::optional<gui::TextureId> first, again, none;
  s.frame([&](gui::Ui& ui) {
    first = attachment_preview::attachment_image(ui, small);
    again = attachment_preview::attachment_image(ui, small);
    none = attachment_preview::attachment_image(ui, large);
  });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first, again);
  EXPECT_FALSE(none.has_value());
  const auto meta = s.ctx.tex_manager()->meta(*first);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->name, "pending-picture-1");
  // The pane shows the attachment the strip picked; a picture offers "Edit picture".
  app->staged = {small, large};
  EXPECT_EQ(attachment_preview::selected_attachment_index(*app, s.ctx), 0u);
  s.ctx.insert_temp(attachment_preview::chat_memory_id(*app), std::uint64_t{2});
  EXPECT_EQ(attachment_preview::selected_attachment_index(*app, s.ctx), 1u);
  pane();
  EXPECT_TRUE(shows("Edit picture"));
  app->actions.clear();
  auto n = node("Edit picture");
  ASSERT_TRUE(n);
  s.click([&](gui::Ui& ui) { attachment_preview::preview_pane(*app, ui, dark()); }, n->bounds.center());
  const auto* edit = queued<app::action::EditAttachmentPicture>();
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->id, 2u);
  // A picked id that is gone falls back to the first.
  s.ctx.insert_temp(attachment_preview::chat_memory_id(*app), std::uint64_t{99});
  EXPECT_EQ(attachment_preview::selected_attachment_index(*app, s.ctx), 0u);
  app->staged.clear();
  pane();
  EXPECT_FALSE(shows("Discard attachments"));
}

}  // namespace
}  // namespace velmora::ui::conversation
