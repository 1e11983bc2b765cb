// The log forms of app-state mutations: addresses by server kind only, identifiers as keyed digests,
// action names sanitised or digested, the value described briefly, and the one line per mutation.
#include "orvalis/appstate/log_privacy.h"

#include <gtest/gtest.h>
#include <platform/log/log.h>

#include <mutex>

#include "message_schema/sync_action.schema.h"
#include "orvalis/appstate/apply.h"

namespace orvalis::appstate {
namespace {

using zadazi::appstate::Mutation;
using zadazi::appstate::WAPatchName;
using OutcomeKind = MutationOutcome::Kind;

class Capture final : public platform::log::Logger {
 public:
  bool enabled(platform::log::Level, std::string_view target) const override { return target == "Client/AppState"; }
  void write(const platform::log::Record& r) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(r.message);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

Capture& capture() {
  static Capture c;
  static const bool registered = [] {
    const bool ok = platform::log::set_logger(&c);
    platform::log::set_max_level(platform::log::Level::Trace);
    return ok;
  }();
  EXPECT_TRUE(registered);
  return c;
}

TEST(LogPrivacy, DigestsAndAddresses) {
  const auto d = keyed_hex_digest("label-7");
  EXPECT_EQ(d.size(), 19u);
  EXPECT_TRUE(d.starts_with("id#"));
  EXPECT_EQ(keyed_hex_digest("label-7"), d);
  EXPECT_NE(keyed_hex_digest("label-8"), d);
  const std::pair<std::string, std::string> rows[] = {
      {"0", "0"}, {"987654@lid", "\u2026@lid"}, {"123@s.whatsapp.net", "\u2026@s.whatsapp.net"}};
  for (const auto& [in, out] : rows) EXPECT_EQ(redacted_jid_text(in), out) << in;
  EXPECT_TRUE(redacted_jid_text("not an address@@").starts_with("id#"));
}

TEST(LogPrivacy, ActionNames) {
  const MutationOutcome unclaimed{OutcomeKind::Unclaimed, {}};
  const MutationOutcome applied{OutcomeKind::Applied, "PinUpdate"};
  EXPECT_EQ(app_state_action_log_name("", applied), "<no-command>");
  EXPECT_EQ(app_state_action_log_name("pin", unclaimed), "pin");
  EXPECT_TRUE(app_state_action_log_name("secret_thing", unclaimed).starts_with("unknown=id#"));
  EXPECT_EQ(app_state_action_log_name("secret_thing", applied), "secret_thing");
  EXPECT_EQ(app_state_action_log_name("a\u202Eb", applied), "a\uFFFDb");
}

TEST(LogPrivacy, ValueDescriptions) {
  Mutation clear;
  clear.index = {"clearChat", "1@s.whatsapp.net", "1"};
  clear.value.emplace().clear_chat_action.emplace();
  EXPECT_EQ(describe_mutation_value(clear).text(), "delete_starred=true delete_media=false");
  Mutation del;
  del.index = {"deleteChat", "1@s.whatsapp.net"};
  del.value.emplace().delete_chat_action.emplace();
  EXPECT_EQ(describe_mutation_value(del).text(), "delete_media=true");
  Mutation mute;
  mute.index = {"mute", "1@s.whatsapp.net"};
  mute.value.emplace().mute_action.emplace().mute_end_timestamp = 5;
  EXPECT_EQ(describe_mutation_value(mute).text(), "") << "no muted flag, no description";
  mute.value->mute_action->muted = true;
  EXPECT_EQ(describe_mutation_value(mute).text(), "muted=true until=5");
}

TEST(LogPrivacy, TheMutationLine) {
  auto& c = capture();
  Mutation pin;
  pin.index = {"pin_v1", "987654@lid"};
  pin.value.emplace().pin_action.emplace().pinned = true;
  const MutationOutcome outcome{OutcomeKind::Applied, "PinUpdate"};
  {
    std::lock_guard lock(c.mutex);
    c.lines.clear();
  }
  log_app_state_mutation(MutationLogContext{12, 1, WAPatchName::RegularLow, 3}, false, "chat_actions", pin, outcome,
                         describe_mutation_value(pin));
  Mutation wide;
  wide.index = {"x", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
  log_app_state_mutation(MutationLogContext{1, 1, WAPatchName::Regular, 1}, true, "none", wide,
                         MutationOutcome{OutcomeKind::Unclaimed, {}}, {});
  std::lock_guard lock(c.mutex);
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0], "RegularLow cursor=12 [1/3] SET pin_v1 target=\u2026@lid pinned=true -> PinUpdate");
  EXPECT_NE(c.lines[1].find("\"\u2026 +3 more\"]"), std::string::npos) << c.lines[1];
  EXPECT_EQ(c.lines[1].find("\"9\""), std::string::npos) << "element 9 is past the eighth";
}

}  // namespace
}  // namespace orvalis::appstate
