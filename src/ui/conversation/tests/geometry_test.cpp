// Bubble groups, picture fitting, media tiles, the menu's width and the pure helpers of the message menu:
// quick reactions, copied text, the proposed file name, forwarding, double-click replies and the hover
// button's place.
#include "velmora/ui/conversation/geometry.h"

#include <gtest/gtest.h>

#include "velmora/ui/context_setup.h"
#include "velmora/ui/conversation/context_menu.h"
#include "velmora/ui/testing/screen.h"

namespace velmora::ui::conversation {
namespace {

namespace kind = content::kind;
namespace gui = platform::gui;

archive::StoredMessage image(std::string id, std::optional<std::string> album = std::nullopt) {
  archive::StoredMessage m;
  m.chat = "a@s.whatsapp.net";
  m.id = std::move(id);
  m.sender = "a@s.whatsapp.net";
  m.timestamp = 1'765'972'800;
  kind::Image i;
  i.media.album = std::move(album);
  m.content = i;
  return m;
}

TEST(AlbumGroupStarts, RunsAlbumsAndGroupingOff) {
  EXPECT_TRUE(album_group_starts({}, false).empty());
  EXPECT_TRUE(album_group_starts({}, true).empty());
  const std::vector<archive::StoredMessage> shared = {image("1", "x"), image("2", "x"), image("3", "x")};
  EXPECT_EQ(album_group_starts(shared, true), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(album_group_starts(shared, false), (std::vector<std::size_t>{0}));
  const std::vector<archive::StoredMessage> three = {image("1"), image("2"), image("3")};
  EXPECT_EQ(album_group_starts(three, false), (std::vector<std::size_t>{0, 1, 2}));
  const std::vector<archive::StoredMessage> four = {image("1"), image("2"), image("3"), image("4")};
  EXPECT_EQ(album_group_starts(four, false), (std::vector<std::size_t>{0}));
  auto text = image("t");
  text.content = kind::Text{"hi", std::nullopt};
  const std::vector<archive::StoredMessage> mixed = {text, image("1", "x"), image("2", "x"), text};
  EXPECT_EQ(album_group_starts(mixed, false), (std::vector<std::size_t>{0, 1, 3}));
}

TEST(ContainRect, ScalesIntoTheCentre) {
  const gui::Rect target{{0, 0}, {300, 600}};
  EXPECT_EQ(contain_rect(4000, 3000, target), gui::Rect::from_center_size({150, 300}, {300, 225}));
  EXPECT_EQ(contain_rect(10, 20, {{0, 0}, {100, 100}}), gui::Rect::from_center_size({50, 50}, {50, 100}));
  EXPECT_EQ(contain_rect(0, 30, target), target);
  EXPECT_EQ(contain_rect(30, -1, target), target);
}

TEST(MediaTileSize, ClampsToWidthAndHeights) {
  auto media = [](std::optional<std::uint32_t> w, std::optional<std::uint32_t> h) {
    content::Media m;
    m.width = w;
    m.height = h;
    return m;
  };
  struct Case {
    const char* name;
    content::Media media;
    std::optional<std::pair<float, float>> preview;
    float aw, ah;
    float w, h;
  };
  const Case cases[] = {
      {"large photo", media(4000, 3000), std::nullopt, 300, 600, 300, 225},
      {"tiny picture grows to 120", media(40, 40), std::nullopt, 300, 300, 120, 120},
      {"panorama is raised to 90", media(1000, 100), std::nullopt, 300, 300, 300, 90},
      {"no size at all", media(std::nullopt, std::nullopt), std::nullopt, 300, 300, 120, 90},
      {"zero stored size uses the preview", media(0, 10), std::pair{600.0f, 300.0f}, 300, 300, 300, 150},
      {"narrow space", media(40, 40), std::nullopt, 60, 300, 60, 90},
      {"negative space", media(40, 40), std::nullopt, -5, 300, 0, 90},
  };
  for (const auto& c : cases) {
    const auto [w, h] = media_tile_size(c.media, c.preview, c.aw, c.ah);
    EXPECT_FLOAT_EQ(w, c.w) << c.name;
    EXPECT_FLOAT_EQ(h, c.h) << c.name;
  }
}

TEST(QuickReactions, RecentThenDefaultsThenOwn) {
  const std::vector<std::string> none;
  const std::vector<std::string> defaults = {"\U0001F44D", "\u2764\uFE0F", "\U0001F602",
                                             "\U0001F62E", "\U0001F622",   "\U0001F64F"};
  EXPECT_EQ(quick_reactions(none, {}), defaults);
  const std::vector<std::string> recent = {"\U0001F525", "\U0001F44D", "\U0001F389", "not an emoji"};
  EXPECT_EQ(quick_reactions(recent, {}), (std::vector<std::string>{"\U0001F525", "\U0001F44D", "\U0001F389",
                                                                   "\u2764\uFE0F", "\U0001F602", "\U0001F62E"}));
  const std::vector<std::string> eight = {"\U0001F600", "\U0001F601", "\U0001F603", "\U0001F604",
                                          "\U0001F605", "\U0001F606", "\U0001F607", "\U0001F608"};
  EXPECT_EQ(quick_reactions(eight, {}), std::vector<std::string>(eight.begin(), eight.begin() + 6));
  const std::vector<content::Reaction> own = {{"b", false, "\U0001F914"}, {"me", true, "\U0001F914"}};
  auto with_own = quick_reactions(none, own);
  ASSERT_EQ(with_own.size(), 7u);
  EXPECT_EQ(with_own.back(), "\U0001F914");
  const std::vector<content::Reaction> inside = {{"me", true, "\U0001F602"}};
  EXPECT_EQ(quick_reactions(none, inside), defaults);
}

TEST(CopyableText, ByKind) {
  kind::Image bare;
  kind::Image captioned;
  captioned.caption = "look";
  struct Case {
    const char* name;
    content::Content content;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"text", kind::Text{"a *b*", std::nullopt}, "a *b*"},
      {"empty text", kind::Text{"", std::nullopt}, ""},
      {"image without caption", bare, std::nullopt},
      {"image caption", captioned, "look"},
      {"location", kind::Location{52.5, 13.0, std::nullopt, std::nullopt}, "52.5,13"},
      {"location digits", kind::Location{52.5, 13.4, std::nullopt, std::nullopt}, "52.5,13.4"},
      {"small value", kind::Location{0.00001, -0.1, std::nullopt, std::nullopt}, "0.00001,-0.1"},
      {"contact", kind::Contact{"Anna", "BEGIN:VCARD"}, "BEGIN:VCARD"},
      {"sticker", kind::Sticker{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(copyable_text(c.content), c.text) << c.name;
}

TEST(SaveAsFileName, DocumentNameThenPathThenAttachment) {
  kind::Document slashes;
  slashes.file_name = "a/b\\c.pdf";
  kind::Document blank;
  blank.file_name = "   ";
  EXPECT_EQ(save_as_file_name(slashes, "/m/x.pdf"), "a_b_c.pdf");
  EXPECT_EQ(save_as_file_name(blank, "/m/stored.pdf"), "stored.pdf");
  EXPECT_EQ(save_as_file_name(blank, "/m/"), "attachment");
  EXPECT_EQ(save_as_file_name(kind::Image{}, "/m/p.jpg"), "p.jpg");
}

TEST(ForwardDialogAction, OneMessageOfTheChat) {
  const auto a = forward_dialog_action("c@g.us", "m1");
  const auto* open = std::get_if<app::action::OpenDialog>(&a);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->dialog, (app::Dialog{app::Dialog::Forward, "c@g.us", {"m1"}}));
}

TEST(ReplyOnDoubleClick, OnlyExactDoubleClicksOnReplyableMessages) {
  auto m = image("1");
  gui::Response r;
  r.clicked = true;
  r.double_clicked = true;
  std::vector<app::UiAction> actions;
  reply_on_double_click(r, m, actions);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<app::action::StartReply>(actions[0]).message_id, "1");
  actions.clear();
  gui::Response triple = r;
  triple.double_clicked = false;
  triple.triple_clicked = true;
  reply_on_double_click(triple, m, actions);
  m.content = kind::Revoked{};
  reply_on_double_click(r, m, actions);
  m.content = kind::Call{};
  reply_on_double_click(r, m, actions);
  EXPECT_TRUE(actions.empty());
}

TEST(HoverButtonRect, PreferredSideFallbackAndClamp) {
  const gui::Rect visible{{0, 0}, {500, 400}};
  struct Case {
    const char* name;
    gui::Rect bubble;
    bool own;
    gui::Pos2 min;
  };
  const Case cases[] = {
      {"own on the left", {{200, 100}, {400, 140}}, true, {168, 107}},
      {"received on the right", {{10, 100}, {200, 140}}, false, {206, 107}},
      {"received at the right edge", {{300, 100}, {480, 140}}, false, {268, 107}},
      {"own at the left edge", {{10, 100}, {200, 140}}, true, {206, 107}},
      {"own wider than the view", {{-10, 100}, {510, 140}}, true, {0, 107}},
      {"received wider than the view", {{-10, 100}, {510, 140}}, false, {474, 107}},
      {"clamped to the top", {{200, -100}, {400, -60}}, true, {168, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hover_button_rect(c.bubble, visible, c.own), gui::Rect::from_min_size(c.min, {26, 26})) << c.name;
}

TEST(ContextMenuWidth, WidestLabelOrTheReactionRow) {
  testing::Screen s{{{0, 0}, {800, 600}}};
  setup_ui_context(s.ctx);
  const std::vector<std::string> none;
  const std::vector<content::Reaction> own = {{"me", true, "\U0001F914"}};
  s.frame([&](gui::Ui& ui) {
    const float six = context_menu_width(ui, Texts{}, {}, none);
    EXPECT_GE(six, 264.0f);
    // The labels' width does not depend on the message; only the reaction row can widen it.
    EXPECT_GE(context_menu_width(ui, Texts{}, own, none), 300.0f);
    EXPECT_EQ(context_menu_labels(Texts{}).size(), 24u);
  });
}

}  // namespace
}  // namespace velmora::ui::conversation
