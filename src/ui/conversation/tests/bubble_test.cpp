// The bubble's widths by content kind, the fit of a text with the meta row after its last line, and the quote
// block's name colour, laid out in a headless context with the program's fonts.
#include <gtest/gtest.h>

#include "velmora/ui/colors.h"
#include "velmora/ui/context_setup.h"
#include "velmora/ui/conversation/conversation.h"
#include "velmora/ui/derived_colors.h"
#include "velmora/ui/testing/screen.h"

namespace velmora::ui::conversation {
namespace {

namespace kind = content::kind;
using testing::Screen;

const Palette& light() { return tandrel::theme::base_palette(tandrel::theme::PaletteBase::Light); }

archive::StoredMessage with(content::Content c) {
  archive::StoredMessage m;
  m.chat = "a@s.whatsapp.net";
  m.id = "m1";
  m.sender = "a@s.whatsapp.net";
  m.timestamp = 1'765'972'800;
  m.content = std::move(c);
  return m;
}

class BubbleWidth : public ::testing::Test {
 protected:
  void SetUp() override { setup_ui_context(s.ctx); }
  // Runs `f` inside one frame.
  template <class F>
  void in_frame(F&& f) {
    s.frame([&](gui::Ui& ui) { f(ui); });
  }
  Screen s{{{0, 0}, {1200, 800}}};
};

TEST(BubbleLimits, InsetAndBasicWidth) {
  const auto text = with(kind::Text{"hi", std::nullopt});
  auto limits = bubble_width_limits(500, 1000, false, text);
  EXPECT_FLOAT_EQ(limits.wide, 480);
  EXPECT_FLOAT_EQ(limits.basic, 320);
  // The glass theme keeps 26 points, but not beside a bare image.
  EXPECT_FLOAT_EQ(bubble_width_limits(500, 1000, true, text).wide, 474);
  const auto bare = with(kind::Image{std::nullopt, {}, std::nullopt});
  EXPECT_FLOAT_EQ(bubble_width_limits(500, 1000, true, bare).wide, 480);
  auto captioned = with(kind::Image{std::string("look"), {}, std::nullopt});
  EXPECT_FLOAT_EQ(bubble_width_limits(500, 1000, true, captioned).wide, 474);
  // The layout's room wins when it is narrower; nothing goes below 0.
  limits = bubble_width_limits(500, 200, false, text);
  EXPECT_FLOAT_EQ(limits.wide, 200);
  EXPECT_FLOAT_EQ(limits.basic, 200);
  EXPECT_FLOAT_EQ(bubble_width_limits(10, 200, false, text).wide, 0);
}

TEST_F(BubbleWidth, TheKindChoosesTheWidth) {
  const WidthLimits l{1000, 320};
  auto carousel = [](std::size_t n) {
    content::InteractiveCard card;
    card.carousel.resize(n);
    return kind::Interactive{"pick", card};
  };
  content::InteractiveCard header;
  header.image = content::Media{};
  auto note = kind::Video{};
  note.note = true;
  auto thumbed = with(kind::Video{});
  thumbed.thumbnail = std::vector<std::uint8_t>{1, 2, 3};
  struct Case {
    const char* name;
    archive::StoredMessage message;
    float width;
  };
  const std::vector<Case> cases = {
      {"location", with(kind::Location{}), 300},
      {"live location", with(kind::LiveLocation{}), 300},
      {"three carousel cards", with(carousel(3)), 916},
      {"one carousel card", with(carousel(1)), 300},
      {"card with a header picture", with(kind::Interactive{"x", header}), 320},
      {"text without preview", with(kind::Text{"short", std::nullopt}), 1000},
      {"interactive without card", with(kind::Interactive{"short", std::nullopt}), 1000},
      {"image", with(kind::Image{}), 1000},
      {"sticker", with(kind::Sticker{}), 1000},
      {"round video note", with(note), 1000},
      {"video with a thumbnail", thumbed, 1000},
      {"video without caption", with(kind::Video{}), 320},
      {"audio", with(kind::Audio{}), 320},
      {"poll", with(kind::Poll{}), 320},
      {"document without caption", with(kind::Document{}), 320},
      {"revoked", with(kind::Revoked{}), 1000},
  };
  in_frame([&](gui::Ui& ui) {
    for (const auto& c : cases) {
      BubbleRequest r;
      r.message = &c.message;
      EXPECT_FLOAT_EQ(bubble_content_width(ui, light(), r, l), c.width) << c.name;
    }
    // W caps every row.
    const auto three = with(carousel(3));
    BubbleRequest r;
    r.message = &three;
    EXPECT_FLOAT_EQ(bubble_content_width(ui, light(), r, {500, 320}), 500);
  });
}

TEST_F(BubbleWidth, QuotesAndPreviewsFitTheirText) {
  in_frame([&](gui::Ui& ui) {
    const WidthLimits l{480, 320};
    auto quoted = [](content::Content c) {
      auto m = with(std::move(c));
      m.quoted = content::Quoted{};
      return m;
    };
    // A short text with a preview or a quote is at least B wide.
    auto preview = with(kind::Text{"hi", content::LinkPreview{}});
    auto q_text = quoted(kind::Text{"hi", std::nullopt});
    auto q_audio = quoted(kind::Audio{});
    auto q_image = quoted(kind::Image{std::string("a caption"), {}, std::nullopt});
    for (auto* m : {&preview, &q_text, &q_audio, &q_image}) {
      BubbleRequest r;
      r.message = m;
      EXPECT_FLOAT_EQ(bubble_content_width(ui, light(), r, l), 320);
    }
    // A long text grows past B, up to W.
    std::string long_text;
    for (int i = 0; i < 60; ++i) long_text += "word ";
    auto long_preview = with(kind::Text{long_text, content::LinkPreview{}});
    BubbleRequest r;
    r.message = &long_preview;
    const float w = bubble_content_width(ui, light(), r, l);
    EXPECT_GT(w, 440);
    EXPECT_LE(w, 480);
  });
}

TEST_F(BubbleWidth, TheMetaRowGoesBesideTheLastLineOnlyWhenItFits) {
  in_frame([&](gui::Ui& ui) {
    const WidthLimits open{1000, 0};
    const float meta = 50;
    const float alone = bubble_fit_width(ui, light(), "hello", 0, {1000, 0}) - 8;
    // Room enough: the last line, 8 points and the meta row.
    EXPECT_NEAR(bubble_fit_width(ui, light(), "hello", meta, open), alone + 8 + meta, 0.01f);
    // Wrapped to two lines: the widest line decides when the tail does not fit.
    const float word = alone;
    const WidthLimits tight{word + 8 + meta - 1, 0};
    EXPECT_NEAR(bubble_fit_width(ui, light(), "hello", meta, tight), word, 0.01f);
    // Never below B.
    EXPECT_FLOAT_EQ(bubble_fit_width(ui, light(), "hello", meta, {1000, 600}), 600);
  });
}

TEST_F(BubbleWidth, TheBubbleDrawsTheMetaRowOnTheLastLineOrBelowIt) {
  const auto m = with(kind::Text{"hello", std::nullopt});
  BubbleRequest r;
  r.message = &m;
  // The height of the bubble's content drawn at `width`.
  auto drawn_height = [&](float width) {
    float h = 0;
    in_frame([&](gui::Ui& ui) {
      gui::Ui inner = ui.child_ui(gui::Rect::from_min_size({10, 10}, {width, 400}), gui::Layout::top_down(gui::Align::Min));
      inner.set_width(width);
      bubble(inner, light(), r);
      h = inner.min_rect().height();
    });
    return h;
  };
  float fitted = 0, word = 0;
  in_frame([&](gui::Ui& ui) {
    fitted = bubble_fit_width(ui, light(), "hello", meta_width(ui, light(), r), {1000, 0});
    word = bubble_fit_width(ui, light(), "hello", 0, {1000, 0}) - 8;
  });
  const float beside = drawn_height(fitted);
  const float below = drawn_height(std::floor(fitted) - 2);
  ASSERT_GT(fitted - 2, word);  // the word still fits on one line
  EXPECT_GT(below, beside + 10);  // the meta row took a line of its own
}

TEST(QuoteColour, OwnIsAccentOthersKeepTheirHueUntilItDoesNotRead) {
  const Palette p = light();
  EXPECT_EQ(quote_name_colour(p, false, true, "me@s.whatsapp.net"), p.accent);
  // The same sender always gets the same colour, readable on the bubble.
  const auto a = quote_name_colour(p, false, false, "4915100000001@s.whatsapp.net");
  EXPECT_EQ(a, quote_name_colour(p, false, false, "4915100000001@s.whatsapp.net"));
  EXPECT_GE(contrast_ratio(a, p.bubble_in), 3.0f);
  // An empty sender still has a colour (hue 61).
  EXPECT_FLOAT_EQ(sender_hue(""), 61);
  EXPECT_EQ(quote_name_colour(p, false, false, ""), quote_name_colour(p, false, false, ""));
  // A grey bubble on which neither the hue nor the text colour reads: the name ends at the text colour.
  Palette flat = p;
  flat.bubble_in = gui::Color32::from_rgb(119, 119, 119);
  flat.text = gui::Color32::from_rgb(125, 125, 125);
  ASSERT_LT(contrast_ratio(sender_hue_colour(flat, sender_hue("x@s.whatsapp.net")), flat.bubble_in), 3.0f);
  EXPECT_EQ(quote_name_colour(flat, false, false, "x@s.whatsapp.net"), flat.text);
  // A hue that reads at once is left as it is.
  Palette dark_bubble = p;
  dark_bubble.bubble_in = gui::Color32::from_rgb(0, 0, 0);
  const float hue = sender_hue("x@s.whatsapp.net");
  const auto base = sender_hue_colour(dark_bubble, hue);
  ASSERT_GE(contrast_ratio(base, dark_bubble.bubble_in), 3.0f);
  EXPECT_EQ(quote_name_colour(dark_bubble, false, false, "x@s.whatsapp.net"), base);
}

}  // namespace
}  // namespace velmora::ui::conversation
