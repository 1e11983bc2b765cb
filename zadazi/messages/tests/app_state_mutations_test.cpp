#include "zadazi/messages/app_state_mutations.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "message_schema/app_state_patch.schema.h"
#include "message_schema/sync_action.schema.h"
#include "zadazi/appstate/validation.h"

namespace zadazi::messages {
namespace app_state_mutations_tests {

using appstate::Mutation;
using appstate::SyncdOperation;

Mutation pn_mutation(std::vector<std::string> index, std::optional<std::string> pn,
                     SyncdOperation operation = SyncdOperation::SET) {
  Mutation m;
  m.index = std::move(index);
  m.operation = operation;
  if (pn) m.value.emplace().pn_for_lid_chat_action.emplace().pn_jid = std::move(*pn);
  return m;
}

TEST(PnForLidChatAction, Table) {
  struct Row {
    const char* what;
    Mutation mutation;
    bool present;
  };
  Mutation no_value;
  no_value.index = {"pnForLidChat", "555@lid"};
  Mutation no_action = no_value;
  no_action.value.emplace();
  Mutation no_pn = no_value;
  no_pn.value.emplace().pn_for_lid_chat_action.emplace();
  const Row rows[] = {
      {"the mapping", pn_mutation({"pnForLidChat", "555@lid"}, "123@s.whatsapp.net"), true},
      {"remove", pn_mutation({"pnForLidChat", "555@lid"}, "123@s.whatsapp.net", SyncdOperation::REMOVE), false},
      {"three index texts", pn_mutation({"pnForLidChat", "555@lid", "x"}, "123@s.whatsapp.net"), false},
      {"one index text", pn_mutation({"pnForLidChat"}, "123@s.whatsapp.net"), false},
      {"another action", pn_mutation({"pnForLidChatX", "555@lid"}, "123@s.whatsapp.net"), false},
      {"swapped", pn_mutation({"pnForLidChat", "123@s.whatsapp.net"}, "555@lid"), false},
      {"phone number zero", pn_mutation({"pnForLidChat", "555@lid"}, "0@s.whatsapp.net"), false},
      {"phone number with a device", pn_mutation({"pnForLidChat", "555@lid"}, "123:2@s.whatsapp.net"), false},
      {"LID with a device", pn_mutation({"pnForLidChat", "555:1@lid"}, "123@s.whatsapp.net"), false},
      {"LID not digits", pn_mutation({"pnForLidChat", "55a@lid"}, "123@s.whatsapp.net"), false},
      {"group chat", pn_mutation({"pnForLidChat", "555@g.us"}, "123@s.whatsapp.net"), false},
      {"unparsable phone number", pn_mutation({"pnForLidChat", "555@lid"}, "@@"), false},
      {"no value", std::move(no_value), false},
      {"no action", std::move(no_action), false},
      {"no phone number", std::move(no_pn), false},
  };
  for (const auto& row : rows) {
    const auto got = parse_pn_for_lid_chat_action(row.mutation);
    EXPECT_EQ(got.has_value(), row.present) << row.what;
  }
  const auto mapping = parse_pn_for_lid_chat_action(pn_mutation({"pnForLidChat", "555@lid"}, "123@s.whatsapp.net"));
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->lid, binary::Jid("555", binary::JidServer::Lid));
  EXPECT_EQ(mapping->pn, binary::Jid("123", binary::JidServer::Pn));
}

TEST(StatusPrivacyAction, Table) {
  const auto make = [](std::vector<std::string> index, std::optional<std::int32_t> mode, bool with_action = true,
                       SyncdOperation operation = SyncdOperation::SET) {
    Mutation m;
    m.index = std::move(index);
    m.operation = operation;
    auto& value = m.value.emplace();
    if (with_action) value.status_privacy_action.emplace().mode = mode;
    return m;
  };
  const Mutation set = make({"status_privacy"}, 2);
  const auto* action = status_privacy_action(set);
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action, set.value->status_privacy_action.get());
  EXPECT_EQ(action->mode, 2);
  EXPECT_EQ(status_privacy_action(make({"status_privacy"}, 0)) != nullptr, true);
  EXPECT_EQ(status_privacy_action(make({"status_privacy"}, std::nullopt)), nullptr);
  EXPECT_EQ(status_privacy_action(make({"status_privacy"}, 1, false)), nullptr);
  EXPECT_EQ(status_privacy_action(make({"status_privacy"}, 1, true, SyncdOperation::REMOVE)), nullptr);
  EXPECT_EQ(status_privacy_action(make({"status_privacy", "x"}, 1)), nullptr);
  EXPECT_EQ(status_privacy_action(make({"Status_privacy"}, 1)), nullptr);
  Mutation no_value;
  no_value.index = {"status_privacy"};
  EXPECT_EQ(status_privacy_action(no_value), nullptr);
}

message_schema::SyncdMutation with_blob(std::optional<std::string> blob) {
  message_schema::SyncdMutation m;
  auto& record = m.record.emplace();
  auto& index = record.index.emplace();
  index.blob = std::move(blob);
  return m;
}
IndexMac mac_of(char c) {
  IndexMac mac;
  mac.fill(static_cast<std::uint8_t>(c));
  return mac;
}

TEST(CollectUniqueIndexMacs, OrderBySize) {
  const std::string a(32, 'A');
  const std::string b(32, 'B');
  // Up to 64 mutations: first appearance.
  std::vector<message_schema::SyncdMutation> small;
  small.push_back(with_blob(b));
  small.push_back(with_blob(a));
  small.push_back(with_blob(b));
  while (small.size() < 64) small.push_back(message_schema::SyncdMutation{});
  EXPECT_EQ(collect_unique_index_macs(small), (std::vector<IndexMac>{mac_of('B'), mac_of('A')}));
  // 65: sorted.
  small.push_back(message_schema::SyncdMutation{});
  ASSERT_EQ(small.size(), 65u);
  EXPECT_EQ(collect_unique_index_macs(small), (std::vector<IndexMac>{mac_of('A'), mac_of('B')}));
}

TEST(CollectUniqueIndexMacs, SkipsWhatIsNotA32ByteBlob) {
  std::vector<message_schema::SyncdMutation> mutations;
  mutations.push_back(with_blob(std::string(31, 'C')));
  mutations.push_back(with_blob(std::string(33, 'C')));
  mutations.push_back(with_blob(std::nullopt));
  mutations.push_back(with_blob(""));
  mutations.push_back(message_schema::SyncdMutation{});
  message_schema::SyncdMutation no_index;
  no_index.record.emplace();
  mutations.push_back(std::move(no_index));
  mutations.push_back(with_blob(std::string(32, 'C')));
  EXPECT_EQ(collect_unique_index_macs(mutations), std::vector<IndexMac>{mac_of('C')});
  EXPECT_TRUE(collect_unique_index_macs({}).empty());
}

TEST(AttachCommittedMutations, EmptyListKeepsTheError) {
  appstate::HashState state;
  state.version = 7;
  auto plain = attach_committed_mutations(
      base::DynError(appstate::AppStateError(appstate::AppStateError::Kind::PatchMACMismatch)), {}, state,
      appstate::WAPatchName::Regular);
  EXPECT_EQ(plain.message(), "patch MAC mismatch");
  EXPECT_NE(plain.downcast_ref<appstate::AppStateError>(), nullptr);
  EXPECT_EQ(plain.downcast_ref<appstate::CommittedMutationsError>(), nullptr);

  std::vector<Mutation> committed(2);
  committed[0].index = {"archive"};
  auto wrapped = attach_committed_mutations(
      base::DynError(appstate::AppStateError(appstate::AppStateError::Kind::PatchMACMismatch)), std::move(committed),
      state, appstate::WAPatchName::RegularHigh);
  EXPECT_EQ(wrapped.message(), "patch MAC mismatch");
  const auto* error = wrapped.downcast_ref<appstate::CommittedMutationsError>();
  ASSERT_NE(error, nullptr);
  ASSERT_EQ(error->mutations.size(), 2u);
  EXPECT_EQ(error->mutations[0].index, std::vector<std::string>{"archive"});
  EXPECT_EQ(error->state, state);
  EXPECT_EQ(error->collection, appstate::WAPatchName::RegularHigh);
  EXPECT_NE(error->source.downcast_ref<appstate::AppStateError>(), nullptr);
}

message_schema::SyncdRecord full_record() {
  message_schema::SyncdRecord r;
  r.index.emplace().blob = std::string(32, 'i');
  r.value.emplace().blob = std::string("v");
  r.key_id.emplace().id = std::string("k");
  return r;
}

TEST(ValidateSnapshot, ChecksInOrder) {
  using Snapshot = message_schema::SyncdSnapshot;
  struct Row {
    const char* what;
    std::function<void(Snapshot&)> edit;
    std::optional<std::string> message;  // none: passes
    bool mac_missing = false;
  };
  const std::vector<Row> rows = {
      {"complete", [](Snapshot&) {}, std::nullopt},
      {"no version, no key id: only the records", [](Snapshot& s) { s.version.reset(), s.key_id.reset(); },
       std::nullopt},
      {"version beyond 2^53", [](Snapshot& s) { s.version->version = appstate::kMaxSafeInteger + 1; },
       "numberOrThrowIfTooLarge is given a non-safe integer"},
      {"key id without MAC", [](Snapshot& s) { s.mac.reset(); }, "SyncdFatalError: missing snapshot mac", true},
      {"key id without its id", [](Snapshot& s) { s.key_id->id.reset(); }, "SyncdFatalError: missing mutation key id",
       true},
      {"MAC missing but no key id: not checked", [](Snapshot& s) { s.mac.reset(), s.key_id.reset(); }, std::nullopt},
      {"record without index", [](Snapshot& s) { s.records[1].index.reset(); }, "missing mutation index"},
      {"bad version before bad key", [](Snapshot& s) { s.version->version = ~0ull, s.mac.reset(); },
       "numberOrThrowIfTooLarge is given a non-safe integer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Snapshot s;
    s.version.emplace().version = 4;
    s.records = {full_record(), full_record()};
    s.mac = std::string(32, 'm');
    s.key_id.emplace().id = std::string("k");
    row.edit(s);
    const auto failed = validate_snapshot(s, appstate::WAPatchName::Regular);
    if (!row.message) {
      EXPECT_FALSE(failed);
      continue;
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message(), *row.message);
    const auto* kind = base::find_in_chain<appstate::AppStateError>(*failed);
    EXPECT_EQ(kind != nullptr && kind->kind() == appstate::AppStateError::Kind::SnapshotMACMissing, row.mac_missing);
  }
}

}  // namespace app_state_mutations_tests
}  // namespace zadazi::messages
