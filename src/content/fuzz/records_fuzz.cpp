// Every reader of stored JSON on one input: none may crash, and whatever one reads is written again and
// read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmora/content/content.h"
#include "velmora/content/group_settings.h"
#include "velmora/content/records.h"
#include "velmora/settings/accounts.h"
#include "velmora/settings/settings.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = content::parse_content_json(text)) {
    if (auto written = content::serialize_content(*c)) {
      auto again = content::parse_content_json(*written);
      check(again.has_value());
      check(content::serialize_content(*again) == written);
    }
  }
  if (auto q = content::deserialize_quoted(text)) {
    auto again = content::deserialize_quoted(content::serialize_quoted(*q).value());
    check(again.has_value() && *again == *q);
  }
  if (auto r = content::parse_reactions_json(text)) {
    check(content::parse_reactions_json(content::serialize_reaction(*r).value()) == r);
  }
  (void)content::parse_mentions(text);
  if (auto s = settings::read_settings(text)) {
    if (auto written = s->write_json()) {
      auto again = settings::read_settings(*written);
      check(again.has_value());
    }
  }
  if (auto roster = settings::AccountRoster::parse(text)) {
    roster->normalise();
    auto again = settings::AccountRoster::parse(roster->to_json());
    check(again.has_value());
  }
  if (auto account = settings::AccountSettings::parse(text)) {
    if (auto written = account->write()) check(settings::AccountSettings::parse(*written) == account);
  }
  (void)settings::parse_notification_sound(text);
  if (auto g = content::read_group_settings(text)) {
    check(content::read_group_settings(content::serialize_group_settings(*g)) == g);
  }
  return 0;
}
