// The body renderer's rules as tables (plain-text records, preview host, carousel width, phone-only texts,
// call icons and the call row's arithmetic), and the row kinds drawn headless.
#include "velmora/ui/conversation/message_body.h"

#include <gtest/gtest.h>

#include "velmora/ui/context_setup.h"
#include "velmora/ui/testing/screen.h"

namespace velmora::ui::conversation::body_cases {
namespace {

using namespace velmora::ui::conversation;
namespace kind = content::kind;
namespace gui = platform::gui;
using settings::CallStatus;

TEST(MessageBody, WhichBodiesRecordTheirPlainText) {
  kind::Interactive card_image;
  card_image.card = content::InteractiveCard{};
  card_image.card->image = content::Media{};
  kind::Interactive card_body = card_image;
  card_body.card->body = "hello";
  kind::Interactive card_bare;
  card_bare.card = content::InteractiveCard{};
  const std::vector<std::pair<content::Content, bool>> cases{
      {kind::Text{}, false},
      {kind::Image{}, true},
      {kind::Image{.caption = "c", .media = {}, .motion = {}}, false},
      {kind::Video{}, true},
      {kind::Document{}, true},
      {kind::Audio{}, true},
      {kind::Sticker{}, true},
      {kind::Call{}, true},
      {kind::Revoked{}, true},
      {kind::Interactive{}, false},
      {card_image, true},
      {card_body, false},
      {card_bare, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(body_records_plain_text(cases[i].first), cases[i].second) << i;
}

TEST(MessageBody, PreviewHostAndCarouselWidth) {
  EXPECT_EQ(link_preview_host("https://example.com/a/b"), "example.com");
  EXPECT_EQ(link_preview_host("example.com/path"), "example.com");
  EXPECT_EQ(link_preview_host("ftp://host"), "host");
  EXPECT_EQ(link_preview_host(""), "");
  EXPECT_FLOAT_EQ(carousel_card_width(250, 1), 230);
  EXPECT_FLOAT_EQ(carousel_card_width(250, 3), 214);
  EXPECT_FLOAT_EQ(carousel_card_width(100, 1), 140);
  EXPECT_FLOAT_EQ(carousel_card_width(900, 2), 280);
}

TEST(MessageBody, PhoneOnlyTexts) {
  using settings::MediaKind;
  const std::vector<std::pair<kind::PhoneOnly, std::string_view>> cases{
      {{false, false, MediaKind::Photo}, "View once photo. For your privacy, it opens only on your phone."},
      {{false, false, MediaKind::Video}, "View once video. For your privacy, it opens only on your phone."},
      {{false, false, MediaKind::Voice}, "View once voice message. For your privacy, it opens only on your phone."},
      {{false, false, MediaKind::Audio}, "View once audio. For your privacy, it opens only on your phone."},
      {{true, false, std::nullopt}, "View once message. For your privacy, it opens only on your phone."},
      {{false, false, std::nullopt}, "This message can only be seen on your phone."},
  };
  for (const auto& [p, text] : cases) EXPECT_EQ(phone_only_text(p), text);
}

TEST(MessageBody, CallIcons) {
  using theme::Icon;
  struct Case {
    CallStatus status;
    bool video, from_me;
    Icon icon;
    bool accent;
  };
  const std::vector<Case> cases{
      {CallStatus::Answered, true, false, Icon::Video, true},
      {CallStatus::AnsweredElsewhere, false, true, Icon::PhoneOutgoing, true},
      {CallStatus::Answered, false, false, Icon::PhoneIncoming, true},
      {CallStatus::Missed, true, false, Icon::PhoneMissed, false},
      {CallStatus::NoAnswer, false, true, Icon::PhoneMissed, false},
      {CallStatus::Declined, true, false, Icon::PhoneOff, false},
      {CallStatus::Busy, false, false, Icon::PhoneOff, false},
      {CallStatus::ConnectionLost, false, false, Icon::PhoneOff, false},
  };
  for (const auto& c : cases) {
    kind::Call call;
    call.status = c.status;
    call.video = c.video;
    const auto look = call_look(call, c.from_me);
    EXPECT_EQ(look.icon, c.icon) << int(c.status);
    EXPECT_EQ(look.accent, c.accent) << int(c.status);
  }
}

TEST(MessageBody, CallRowLayout) {
  // Fits: outcome and footer beside each other on a 15-point second row.
  auto l = call_row_layout({80, 17}, gui::Vec2{40, 14}, 300, 50, 0);
  EXPECT_TRUE(l.fits);
  EXPECT_FLOAT_EQ(l.second_row_height, 15);
  EXPECT_FLOAT_EQ(l.width, 46 + 98);
  EXPECT_FLOAT_EQ(l.height, 36);
  // Too narrow: the second row is only the outcome, and no footer room.
  l = call_row_layout({80, 17}, gui::Vec2{40, 14}, 100, 50, 0);
  EXPECT_FALSE(l.fits);
  EXPECT_FLOAT_EQ(l.second_row_height, 14);
  EXPECT_FLOAT_EQ(l.width, 126);
  // Without an outcome and not fitting, there is no second row.
  l = call_row_layout({80, 17}, std::nullopt, 60, 50, 0);
  EXPECT_FALSE(l.fits);
  EXPECT_FLOAT_EQ(l.second_row_height, 0);
  EXPECT_FLOAT_EQ(l.height, 36);
  // The row spans what the bubble already holds, within the maximum.
  l = call_row_layout({80, 17}, gui::Vec2{40, 14}, 300, 50, 250);
  EXPECT_FLOAT_EQ(l.width, 250);
  EXPECT_FLOAT_EQ(call_row_layout({80, 30}, gui::Vec2{40, 20}, 300, 50, 0).height, 52);
}

TEST(MessageBody, RowKindsDrawTheirTextAndTheCallItsFooterRoom) {
  testing::Screen s{{{0, 0}, {480, 360}}};
  setup_ui_context(s.ctx);
  s.ctx.set_accessibility_enabled(true);
  const auto& palette = tandrel::theme::base_palette(tandrel::theme::PaletteBase::Light);
  const Translate same = [](std::string_view t) { return std::string(t); };
  archive::StoredMessage deleted;
  deleted.content = kind::Revoked{};
  archive::StoredMessage call;
  kind::Call c;
  c.status = CallStatus::Missed;
  call.content = c;
  archive::StoredMessage timer;
  timer.content = kind::DisappearingTimer{86400};
  FooterRoom room, narrow, none = gui::Rect{};
  const auto out = s.frame([&](gui::Ui& ui) {
    (void)message_body(ui, palette, same, deleted, 300, 40);
    room = message_body(ui, palette, same, call, 300, 40);
    narrow = message_body(ui, palette, same, call, 50, 40);
    none = message_body(ui, palette, same, timer, 300, 40);
  });
  ASSERT_TRUE(out.platform_output.accessibility_tree);
  std::vector<std::string> labels;
  for (const auto& [id, node] : out.platform_output.accessibility_tree->nodes) labels.push_back(node.label);
  EXPECT_NE(std::find(labels.begin(), labels.end(), "This message was deleted"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Voice call, Missed"), labels.end());
  ASSERT_TRUE(room);
  EXPECT_FLOAT_EQ(room->width(), 40);
  EXPECT_FLOAT_EQ(room->height(), 15);
  EXPECT_FALSE(narrow);
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace velmora::ui::conversation::body_cases
