// The processor context without a store: the bounded key cache, the key-not-found text and the side
// effects handed to the sink.
#include "orvalis/appstate/processor.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>

#include "message_schema/sync_action.schema.h"

namespace orvalis::appstate {
namespace {

using zadazi::appstate::SyncdOperation;

SharedMutationKeys keys(std::uint8_t seed) {
  return std::make_shared<const zadazi::appstate::MutationKeys>(
      zadazi::appstate::derive_mutation_keys(std::vector<std::uint8_t>(32, seed)));
}

TEST(MutationKeyCache, EvictsTheOldestInsertedAndKeepsOrderOnReplace) {
  MutationKeyCache cache;
  for (int i = 0; i < 32; ++i) cache.insert("k" + std::to_string(i), keys(1));
  ASSERT_NE(cache.lookup("k0"), nullptr);  // a lookup does not refresh it
  cache.insert("k0", keys(2));             // nor does a replacement
  EXPECT_EQ(cache.lookup("k0")->index_key, keys(2)->index_key);
  cache.insert("k32", keys(3));
  EXPECT_EQ(cache.size(), 32u);
  EXPECT_EQ(cache.lookup("k0"), nullptr);
  EXPECT_NE(cache.lookup("k1"), nullptr);
  EXPECT_NE(cache.lookup("k32"), nullptr);
}

TEST(KeyStoreError, KeyIdIsWrittenAsUnpaddedBase64) {
  const std::pair<std::string, std::string> rows[] = {
      {std::string(1, '\0'), "AA"}, {std::string(2, '\0'), "AAA"}, {"abc", "YWJj"}, {"abcd", "YWJjZA"}, {"", ""}};
  for (const auto& [id, text] : rows) {
    EXPECT_EQ(KeyStoreError::key_not_found(id).message(), "app state key not found: " + text);
  }
  EXPECT_EQ(KeyStoreError::other("x").message(), "x");
}

class RecordingSink final : public AppStateSideEffects {
 public:
  std::vector<std::int32_t> modes;
  std::vector<std::vector<std::pair<std::string, std::string>>> mappings;
  store::StoreTask<void> store_status_privacy(const message_schema::StatusPrivacyAction& action) override {
    modes.push_back(action.mode.value_or(-1));
    co_return store::StoreResult<void>{};
  }
  store::StoreTask<void> store_lid_pn_mappings(std::vector<std::pair<std::string, std::string>> pairs) override {
    mappings.push_back(std::move(pairs));
    co_return store::StoreResult<void>{};
  }
};

Mutation status_privacy(std::int32_t mode, SyncdOperation op = SyncdOperation::SET,
                        std::vector<std::string> index = {"status_privacy"}) {
  Mutation m;
  m.operation = op;
  m.index = std::move(index);
  m.value.emplace().status_privacy_action.emplace().mode = mode;
  return m;
}

Mutation pn_for_lid(const std::string& lid, const std::string& pn) {
  Mutation m;
  m.index = {"pnForLidChat", lid};
  m.value.emplace().pn_for_lid_chat_action.emplace().pn_jid = pn;
  return m;
}

TEST(SideEffects, LatestStatusPrivacyAndEveryMappingInOneCall) {
  auto rt = std::make_shared<zadazi::runtime::TestRuntime>();
  AppStateProcessor processor(nullptr, rt);
  auto sink = std::make_shared<RecordingSink>();
  std::vector<Mutation> ms = {status_privacy(1), status_privacy(2), status_privacy(9, SyncdOperation::REMOVE),
                              status_privacy(8, SyncdOperation::SET, {"status_privacy", "x"}), status_privacy(3)};
  for (int i = 1; i <= 10; ++i)
    ms.push_back(pn_for_lid(std::to_string(100 + i) + "@lid", std::to_string(i) + "@s.whatsapp.net"));
  ms.push_back(pn_for_lid("5@s.whatsapp.net", "6@s.whatsapp.net"));  // not a LID chat
  ms.push_back(pn_for_lid("0@lid", "6@s.whatsapp.net"));             // user "0"
  ms.push_back(pn_for_lid("7:2@lid", "6@s.whatsapp.net"));           // a device part

  // Without a sink nothing happens.
  auto none = rt->run(processor.apply_mutation_side_effects(ms));
  ASSERT_TRUE(none && *none);
  processor.set_side_effects(sink);
  auto done = rt->run(processor.apply_mutation_side_effects(ms));
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(sink->modes, (std::vector<std::int32_t>{3}));
  ASSERT_EQ(sink->mappings.size(), 1u);
  ASSERT_EQ(sink->mappings[0].size(), 10u);
  EXPECT_EQ(sink->mappings[0][0], (std::pair<std::string, std::string>{"101@lid", "1@s.whatsapp.net"}));
  EXPECT_EQ(sink->mappings[0][9].first, "110@lid");
}

}  // namespace
}  // namespace orvalis::appstate
