#include "tandrel/locale/locale_tag.h"

#include <gtest/gtest.h>

namespace tandrel::locale {
namespace {

TEST(LocaleTag, SplitsBothFormsIntoLanguageScriptAndRegion) {
  struct Case {
    const char* text;
    std::optional<LocaleTag> tag;
  };
  const Case cases[] = {
      {"zh-Hant-TW", LocaleTag{"zh", "hant", "tw"}},
      {"en_US.UTF-8", LocaleTag{"en", std::nullopt, "us"}},
      {"sr_RS@latin", LocaleTag{"sr", std::nullopt, "rs"}},
      {"sr@Latn_RS.UTF-8", LocaleTag{"sr", std::nullopt, std::nullopt}},
      {"pt", LocaleTag{"pt", std::nullopt, std::nullopt}},
      {"en-US-GB", LocaleTag{"en", std::nullopt, "us"}},
      {"en-Latn-Cyrl", LocaleTag{"en", "latn", std::nullopt}},
      {"en-US-Latn", LocaleTag{"en", "latn", "us"}},
      {"de-1996", LocaleTag{"de", "1996", std::nullopt}},
      {"_de", LocaleTag{"de", std::nullopt, std::nullopt}},
      {"ca-ES-valencia", LocaleTag{"ca", std::nullopt, "es"}},
      {"es-419", LocaleTag{"es", std::nullopt, "419"}},
      {"EN--us__", LocaleTag{"en", std::nullopt, "us"}},
      {"C", LocaleTag{"c", std::nullopt, std::nullopt}},
      // Only ASCII letters are lowered; a two-byte letter counts two bytes.
      {"x-\xC3\x89", LocaleTag{"x", std::nullopt, "\xC3\x89"}},
      {".UTF-8", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"@euro", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_locale_tag(c.text), c.tag) << c.text;
}

}  // namespace
}  // namespace tandrel::locale
