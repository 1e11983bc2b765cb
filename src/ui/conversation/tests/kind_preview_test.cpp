// The kind word of stored previews in another language, media kinds by extension, the digits of
// phone-number addresses and the emoji query at the cursor.
#include "velmora/ui/conversation/kind_preview.h"

#include <gtest/gtest.h>

#include <map>

namespace velmora::ui::conversation {
namespace {

// A table that knows a few kind words, as a translated language would.
class GermanWords : public ui::Translations {
 public:
  std::optional<std::string> translate(std::string_view english,
                                       std::optional<std::string_view> context) const override {
    if (context) return std::nullopt;
    static const std::map<std::string_view, std::string> kWords{{"Photo", "Foto"},
                                                                {"Live location", "Live-Standort"},
                                                                {"Live location ended", "Live-Standort beendet"},
                                                                {"Missed voice call", "Verpasster Sprachanruf"},
                                                                {"Video", "Video"}};
    const auto it = kWords.find(english);
    if (it == kWords.end()) return std::nullopt;
    return it->second;
  }
};

TEST(KindPreview, OnlyTheLeadingKindWordIsTranslated) {
  const GermanWords german;
  const Texts de{&german};
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"Photo", "Foto"},
      {"Photo: Look at this", "Foto: Look at this"},
      {"Photos of the trip", "Photos of the trip"},
      {"Photo:caption", "Photo:caption"},
      {"Photo ", "Photo "},
      {"Live location ended (14:05)", "Live-Standort beendet (14:05)"},
      {"Live location", "Live-Standort"},
      {"Missed voice call (3)", "Verpasster Sprachanruf (3)"},
      {"Video: same word", "Video: same word"},
      {"Hello", "Hello"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(view_of(message_kind_preview(de, c.text)), c.expected) << c.text;
}

TEST(KindPreview, EnglishAndUnchangedWordsReturnTheCallersText) {
  const std::string text = "Photo: caption";
  auto english = message_kind_preview(Texts{}, text);
  ASSERT_TRUE(std::holds_alternative<std::string_view>(english));
  EXPECT_EQ(std::get<std::string_view>(english).data(), text.data());
  const GermanWords german;
  const std::string video = "Video: x";
  auto same = message_kind_preview(Texts{&german}, video);
  ASSERT_TRUE(std::holds_alternative<std::string_view>(same));
  EXPECT_EQ(std::get<std::string_view>(same).data(), video.data());
}

TEST(MediaKindFromExtension, ByTheLastExtensionOfTheFileName) {
  using K = ExtensionMediaKind;
  struct Case {
    std::string_view path;
    std::optional<K> kind;
  };
  const Case cases[] = {
      {"/home/u/IMG.JPG", K::Image}, {"a.jpeg", K::Image},          {"C:\\pics\\x.webp", K::Image},
      {"clip.3GPP", K::Video},       {"clip.3gp", K::Video},        {"movie.tar.mkv", K::Video},
      {"anim.gif", std::nullopt},    {".png", std::nullopt},        {"name.", std::nullopt},
      {"..", std::nullopt},          {"dir/", std::nullopt},        {"noext", std::nullopt},
      {"doc.pdf", std::nullopt},     {"a.png/other", std::nullopt}, {"x.\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media_kind_from_extension(c.path), c.kind) << c.path;
}

TEST(PhoneNumberOfJid, DigitsOfPhoneUsersOnly) {
  struct Case {
    std::string_view address;
    std::optional<std::string_view> digits;
  };
  const Case cases[] = {
      {"491701234567@s.whatsapp.net", "491701234567"},
      {"@s.whatsapp.net", ""},
      {"491701234567:12@s.whatsapp.net", std::nullopt},
      {"491701234567.0:1@s.whatsapp.net", std::nullopt},
      {"120363000000000000@g.us", std::nullopt},
      {"491701234567@lid", std::nullopt},
      {"491701234567", std::nullopt},
      {"49abc@s.whatsapp.net", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(phone_number_of_jid(c.address), c.digits) << c.address;
}

TEST(EmojiQueryAtCursor, TheShortcodeBetweenColonAndCursor) {
  using Result = std::optional<std::pair<std::size_t, std::string_view>>;
  struct Case {
    std::string_view text;
    std::optional<std::size_t> colon;
    std::size_t cursor;
    Result expected;
  };
  const Case cases[] = {
      {"hi :", 3, 4, Result{{4, ""}}},
      {"hi :smi", 3, 7, Result{{7, "smi"}}},
      {"hi :+1_a-b", 3, 10, Result{{10, "+1_a-b"}}},
      {"hi :sm ile", 3, 10, std::nullopt},
      {"hi :smi", 3, 2, std::nullopt},
      {"hi :smi", std::nullopt, 7, std::nullopt},
      {"hi :smi", 2, 7, std::nullopt},
      {"hi :smi", 40, 7, std::nullopt},
      {"é :ça", 3, 5, Result{{7, "ça"}}},
      {"hi :smi", 3, 99, Result{{7, "smi"}}},
      {"hi :sm!", 3, 7, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(emoji_query_at_cursor(c.text, c.colon, c.cursor), c.expected) << c.text;
}

}  // namespace
}  // namespace velmora::ui::conversation
