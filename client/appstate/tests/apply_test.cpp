// Applying one mutation: which handler claims it, what it publishes and what it refuses.
#include "orvalis/appstate/apply.h"

#include <gtest/gtest.h>
#include <zadazi/appstate/errors.h>
#include <zadazi/runtime/test_runtime.h>

#include <functional>

#include "message_schema/sync_action.schema.h"

namespace orvalis::appstate {
namespace {

using client::AppStateActionEvent;
using client::EventType;
using zadazi::appstate::Mutation;
using zadazi::appstate::SyncdOperation;
using OutcomeKind = MutationOutcome::Kind;
using Value = message_schema::SyncActionValue;

class Recorder final : public client::EventHandler {
 public:
  std::vector<std::pair<EventType, AppStateActionEvent>> events;
  void handle_event(const std::shared_ptr<const client::ClientEvent>& event) override {
    if (const auto* e = event->get<AppStateActionEvent>()) events.emplace_back(event->type, *e);
  }
};

class FakeAccount final : public AccountEffects {
 public:
  std::string name;
  std::vector<std::optional<std::string>> salts;
  int presences = 0;
  std::string push_name() const override { return name; }
  zadazi::runtime::Task<void> set_push_name(std::string n) override {
    name = std::move(n);
    co_return;
  }
  zadazi::runtime::Task<void> set_nct_salt(std::optional<std::string> salt) override {
    salts.push_back(std::move(salt));
    co_return;
  }
  zadazi::runtime::Task<void> send_available_presence() override {
    ++presences;
    co_return;
  }
  bool is_own_jid(const zadazi::binary::Jid& jid) const override { return jid.user.view() == "999"; }
};

struct Fixture {
  std::shared_ptr<zadazi::runtime::TestRuntime> rt = std::make_shared<zadazi::runtime::TestRuntime>();
  std::shared_ptr<client::EventBus> bus = std::make_shared<client::EventBus>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  client::SubscriptionHandle handle = bus->subscribe_handle(client::EventMask::all(), recorder);
  FakeAccount account;

  MutationOutcome apply(Mutation m, bool with_collection = true) { return apply_in_place(m, with_collection); }
  MutationOutcome apply_in_place(Mutation& m, bool with_collection = true) {
    MutationLogContext context{5, 1, std::nullopt, 1};
    if (with_collection) context.collection = zadazi::appstate::WAPatchName::RegularHigh;
    auto out = rt->run(apply_app_state_mutation(ApplyTarget{bus.get(), &account}, context, m, false, false));
    EXPECT_TRUE(out.has_value());
    return out.value_or(MutationOutcome{});
  }
};

Mutation make(std::vector<std::string> index, std::function<void(Value&)> fill = {},
              SyncdOperation op = SyncdOperation::SET) {
  Mutation m;
  m.index = std::move(index);
  m.operation = op;
  if (fill) fill(m.value.emplace());
  return m;
}

const std::string kChat = "123@s.whatsapp.net";

struct Row {
  const char* name;
  Mutation mutation;
  MutationOutcome outcome;
  std::optional<EventType> event;
};

TEST(ApplyMutation, HandlersTable) {
  const auto pin = [](Value& v) { v.pin_action.emplace().pinned = true; };
  const auto star = [](Value& v) { v.star_action.emplace(); };
  const auto lock_unset = [](Value& v) { v.lock_chat_action.emplace(); };
  const auto lock_set = [](Value& v) { v.lock_chat_action.emplace().locked = true; };
  const auto assoc = [](Value& v) { v.label_association_action.emplace(); };
  const auto privacy = [](Value& v) { v.status_privacy_action.emplace().mode = 1; };
  const Row rows[] = {
      {"empty index", make({}), {OutcomeKind::EmptyIndex, {}}, std::nullopt},
      {"pin", make({"pin_v1", kChat}, pin), {OutcomeKind::Applied, "PinUpdate"}, EventType::PinUpdate},
      {"pin REMOVE", make({"pin_v1", kChat}, pin, SyncdOperation::REMOVE), {OutcomeKind::Unclaimed, {}}, std::nullopt},
      {"pin without jid", make({"pin_v1"}, pin), {OutcomeKind::Skipped, "missing-jid"}, std::nullopt},
      {"pin with bad jid",
       make({"pin_v1", "not@an@address"}, pin),
       {OutcomeKind::Skipped, "malformed-jid"},
       std::nullopt},
      {"pin without action",
       make({"pin", kChat}, [](Value&) {}),
       {OutcomeKind::MissingPayload, "PinUpdate"},
       std::nullopt},
      {"contact REMOVE",
       make({"contact", kChat}, {}, SyncdOperation::REMOVE),
       {OutcomeKind::Applied, "ContactRemoved"},
       EventType::ContactUpdate},
      {"contact without action",
       make({"contact", kChat}, [](Value&) {}),
       {OutcomeKind::MissingPayload, "ContactUpdate"},
       std::nullopt},
      {"star with four elements",
       make({"star", kChat, "id", "1"}, star),
       {OutcomeKind::Skipped, "bad-message-key"},
       std::nullopt},
      {"star",
       make({"star", kChat, "id", "1", "0"}, star),
       {OutcomeKind::Applied, "StarUpdate"},
       EventType::StarUpdate},
      {"lock without flag",
       make({"lock", kChat}, lock_unset),
       {OutcomeKind::MissingPayload, "LockChatUpdate"},
       std::nullopt},
      {"lock", make({"lock", kChat}, lock_set), {OutcomeKind::Applied, "LockChatUpdate"}, EventType::LockChatUpdate},
      {"call_log without call id",
       make({"call_log", "999@s.whatsapp.net"}),
       {OutcomeKind::Skipped, "missing-call-id"},
       std::nullopt},
      {"unknown action", make({"something_new", kChat}, pin), {OutcomeKind::Unclaimed, {}}, std::nullopt},
      {"pnForLidChat",
       make({"pnForLidChat", "1@lid"},
            [](Value& v) { v.pn_for_lid_chat_action.emplace().pn_jid = "2@s.whatsapp.net"; }),
       {OutcomeKind::Applied, "LidPnMappingStored"},
       std::nullopt},
      {"nct salt empty",
       make({"nct_salt_sync"}, [](Value& v) { v.nct_salt_sync_action.emplace().salt = ""; }),
       {OutcomeKind::Skipped, "empty-salt"},
       std::nullopt},
      {"nct salt REMOVE",
       make({"nct_salt_sync"}, {}, SyncdOperation::REMOVE),
       {OutcomeKind::Applied, "NctSaltCleared"},
       std::nullopt},
      {"label_jid",
       make({"label_jid", "7", kChat}, assoc),
       {OutcomeKind::Applied, "LabelAssociationUpdate"},
       EventType::LabelAssociationUpdate},
      {"label_edit",
       make({"label_edit", "7"}, [](Value& v) { v.label_edit_action.emplace(); }),
       {OutcomeKind::Applied, "LabelEditUpdate"},
       EventType::LabelEditUpdate},
      {"label_edit without id", make({"label_edit"}, assoc), {OutcomeKind::Skipped, "missing-label-id"}, std::nullopt},
      {"label_jid without chat", make({"label_jid", "7"}, assoc), {OutcomeKind::Skipped, "bad-chat-jid"}, std::nullopt},
      {"label_message",
       make({"label_message", "7", kChat, "MSG", "0"}, assoc),
       {OutcomeKind::Applied, "MessageLabelAssociationUpdate"},
       EventType::MessageLabelAssociationUpdate},
      {"label_message with empty id",
       make({"label_message", "7", kChat, ""}, assoc),
       {OutcomeKind::Skipped, "missing-message-id"},
       std::nullopt},
      {"label_jid without action",
       make({"label_jid", "7", kChat}, [](Value&) {}),
       {OutcomeKind::MissingPayload, "LabelAssociationUpdate"},
       std::nullopt},
      {"status privacy",
       make({"status_privacy"}, privacy),
       {OutcomeKind::Applied, "StatusPrivacyUpdate"},
       EventType::StatusPrivacyUpdate},
      {"status privacy without mode",
       make({"status_privacy"}, [](Value& v) { v.status_privacy_action.emplace(); }),
       {OutcomeKind::MissingPayload, "StatusPrivacyUpdate"},
       std::nullopt},
      {"status privacy of two elements",
       make({"status_privacy", "x"}, privacy),
       {OutcomeKind::Unclaimed, {}},
       std::nullopt},
      {"quick reply",
       make({"quick_reply", "q1"}, [](Value& v) { v.quick_reply_action.emplace(); }),
       {OutcomeKind::Applied, "QuickReplyUpdate"},
       EventType::QuickReplyUpdate},
      {"quick reply without id", make({"quick_reply"}), {OutcomeKind::Skipped, "missing-id"}, std::nullopt},
      {"favourite sticker",
       make({"favoriteSticker", "hash"}, [](Value& v) { v.sticker_action.emplace().field9 = true; }),
       {OutcomeKind::Applied, "FavoriteStickerUpdate"},
       EventType::FavoriteStickerUpdate},
      {"recent sticker without hash",
       make({"removeRecentSticker"}),
       {OutcomeKind::Skipped, "missing-filehash"},
       std::nullopt},
      {"favourites",
       make({"favorites"}, [](Value& v) { v.favorites_action.emplace(); }),
       {OutcomeKind::Applied, "FavoritesUpdate"},
       EventType::FavoritesUpdate},
      {"unarchive setting",
       make({"setting_unarchiveChats"}, [](Value& v) { v.unarchive_chats_setting.emplace().field1 = false; }),
       {OutcomeKind::Applied, "UnarchiveChatsSettingUpdate"},
       EventType::UnarchiveChatsSettingUpdate},
      {"link previews setting",
       make({"setting_disableLinkPreviews"},
            [](Value& v) { v.disable_link_previews_setting.emplace().disabled = true; }),
       {OutcomeKind::Applied, "DisableLinkPreviewsUpdate"},
       EventType::DisableLinkPreviewsUpdate},
      {"user status mute",
       make({"userStatusMute", kChat}, [](Value& v) { v.user_status_mute_action.emplace(); }),
       {OutcomeKind::Applied, "UserStatusMuteUpdate"},
       EventType::UserStatusMuteUpdate},
  };
  for (const auto& row : rows) {
    Fixture f;
    EXPECT_EQ(f.apply(row.mutation), row.outcome) << row.name;
    if (row.event) {
      ASSERT_EQ(f.recorder->events.size(), 1u) << row.name;
      EXPECT_EQ(f.recorder->events[0].first, *row.event) << row.name;
    } else {
      EXPECT_TRUE(f.recorder->events.empty()) << row.name;
    }
  }
}

TEST(ApplyMutation, ChatFlagsFromTheIndexAndTimestamps) {
  Fixture f;
  auto clear = make({"clearChat", kChat, "1"}, [](Value& v) { v.clear_chat_action.emplace(); });
  EXPECT_EQ(f.apply(clear).kind, OutcomeKind::Applied);
  auto del = make({"deleteChat", kChat}, [](Value& v) {
    v.delete_chat_action.emplace();
    v.timestamp = 1700000000123;
  });
  EXPECT_EQ(f.apply_in_place(del).kind, OutcomeKind::Applied);
  auto keep = make({"deleteChat", kChat, "0"}, [](Value& v) { v.delete_chat_action.emplace(); });
  EXPECT_EQ(f.apply(keep).kind, OutcomeKind::Applied);
  ASSERT_EQ(f.recorder->events.size(), 3u);
  EXPECT_TRUE(f.recorder->events[0].second.delete_starred);
  EXPECT_FALSE(f.recorder->events[0].second.delete_media);
  EXPECT_EQ(f.recorder->events[0].second.timestamp.time_since_epoch().count(), 0);  // no timestamp: the epoch
  EXPECT_FALSE(f.recorder->events[0].second.value_timestamp);
  EXPECT_TRUE(f.recorder->events[1].second.delete_media);
  ASSERT_TRUE(f.recorder->events[1].second.value_timestamp);
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::milliseconds>(f.recorder->events[1].second.timestamp.time_since_epoch())
          .count(),
      1700000000123);
  EXPECT_FALSE(f.recorder->events[2].second.delete_media);
  // The handler took its part: the value no longer holds it, so a mutation is applied once.
  EXPECT_FALSE(del.value->delete_chat_action);
}

TEST(ApplyMutation, CallLogKnowsTheOwnAddress) {
  Fixture f;
  auto own = make({"call_log", "999@s.whatsapp.net", "CALL1"},
                  [](Value& v) { v.call_log_action.emplace().call_log_record.emplace(); });
  EXPECT_EQ(f.apply(own), (MutationOutcome{OutcomeKind::Applied, "CallLogSync"}));
  ASSERT_EQ(f.recorder->events.size(), 1u);
  EXPECT_TRUE(f.recorder->events[0].second.from_me);
  EXPECT_EQ(f.recorder->events[0].second.call_id, "CALL1");
  auto empty = make({"call_log", "999@s.whatsapp.net", "CALL2"}, [](Value& v) { v.call_log_action.emplace(); });
  EXPECT_EQ(f.apply(empty), (MutationOutcome{OutcomeKind::MissingPayload, "CallLogSync"}));
}

TEST(ApplyMutation, PushNameIsStoredOnceAndTheFirstSendsPresence) {
  Fixture f;
  const auto name = [](const char* n) {
    return make({"setting_pushName"}, [n](Value& v) { v.push_name_setting.emplace().name = n; });
  };
  EXPECT_EQ(f.apply(name("Ada")), (MutationOutcome{OutcomeKind::Applied, "SelfPushNameUpdated"}));
  EXPECT_EQ(f.account.name, "Ada");
  EXPECT_EQ(f.account.presences, 1);
  ASSERT_EQ(f.recorder->events.size(), 1u);
  EXPECT_EQ(f.recorder->events[0].second.old_name, "");
  EXPECT_EQ(f.recorder->events[0].second.new_name, "Ada");
  EXPECT_EQ(f.apply(name("Ada")), (MutationOutcome{OutcomeKind::Skipped, "unchanged-push-name"}));
  EXPECT_EQ(f.apply(name("Bea")).kind, OutcomeKind::Applied);
  EXPECT_EQ(f.account.presences, 1);
  EXPECT_EQ(f.recorder->events.size(), 2u);
  EXPECT_EQ(f.apply(make({"setting_pushName"}, [](Value&) {})).kind, OutcomeKind::MissingPayload);
}

TEST(ApplyMutation, NctSaltIsStored) {
  Fixture f;
  auto salt = make({"nct_salt_sync"}, [](Value& v) { v.nct_salt_sync_action.emplace().salt = "abc"; });
  EXPECT_EQ(f.apply(salt, false), (MutationOutcome{OutcomeKind::Applied, "NctSaltStored"}));
  ASSERT_EQ(f.account.salts.size(), 1u);
  EXPECT_EQ(f.account.salts[0], "abc");
}

TEST(ApplyMutation, CommittedMutationsReachTheApplicationBeforeTheirError) {
  Fixture f;
  std::vector<Mutation> committed;
  committed.push_back(make({"pin_v1", kChat}, [](Value& v) { v.pin_action.emplace().pinned = true; }));
  committed.push_back(make({"archive", kChat}, [](Value& v) { v.archive_chat_action.emplace().archived = true; }));
  zadazi::base::DynError error(zadazi::appstate::CommittedMutationsError{
      std::move(committed),
      {},
      zadazi::appstate::WAPatchName::Regular,
      zadazi::base::DynError(
          zadazi::appstate::AppStateError(zadazi::appstate::AppStateError::Kind::PatchMACMismatch))});
  auto source =
      f.rt->run(apply_committed_mutations(ApplyTarget{f.bus.get(), &f.account}, std::move(error), false, false));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->message(), "patch MAC mismatch");
  ASSERT_EQ(f.recorder->events.size(), 2u);
  EXPECT_EQ(f.recorder->events[1].first, EventType::ArchiveUpdate);
  auto plain = f.rt->run(
      apply_committed_mutations(ApplyTarget{f.bus.get(), &f.account}, zadazi::base::make_error("other"), false, false));
  EXPECT_EQ(plain->message(), "other");
  EXPECT_EQ(f.recorder->events.size(), 2u);
}

}  // namespace
}  // namespace orvalis::appstate

namespace orvalis::appstate {
namespace {

TEST(ApplyMutation, SettingAndStickerEvents) {
  const auto reply = [](Value& v) { v.quick_reply_action.emplace().field1 = "/hi"; };
  const auto previews = [](Value& v) { v.disable_link_previews_setting.emplace().disabled = true; };
  const auto unarchive_empty = [](Value& v) { v.unarchive_chats_setting.emplace(); };
  const auto unarchive = [](Value& v) { v.unarchive_chats_setting.emplace().field1 = false; };
  const auto favourite = [](Value& v) { v.sticker_action.emplace().field9 = false; };
  const auto favourite_unset = [](Value& v) { v.sticker_action.emplace(); };
  const auto favourites = [](Value& v) { v.favorites_action.emplace(); };
  const Row rows[] = {
      {"quick reply",
       make({"quick_reply", "7"}, reply),
       {OutcomeKind::Applied, "QuickReplyUpdate"},
       EventType::QuickReplyUpdate},
      {"quick reply REMOVE",
       make({"quick_reply", "7"}, reply, SyncdOperation::REMOVE),
       {OutcomeKind::Unclaimed, {}},
       std::nullopt},
      {"quick reply without id", make({"quick_reply"}, reply), {OutcomeKind::Skipped, "missing-id"}, std::nullopt},
      {"quick reply with an empty id",
       make({"quick_reply", ""}, reply),
       {OutcomeKind::Applied, "QuickReplyUpdate"},
       EventType::QuickReplyUpdate},
      {"quick reply without action",
       make({"quick_reply", "7"}),
       {OutcomeKind::MissingPayload, "QuickReplyUpdate"},
       std::nullopt},
      {"link previews",
       make({"setting_disableLinkPreviews"}, previews),
       {OutcomeKind::Applied, "DisableLinkPreviewsUpdate"},
       EventType::DisableLinkPreviewsUpdate},
      {"one letter short", make({"setting_disableLinkPreview"}, previews), {OutcomeKind::Unclaimed, {}}, std::nullopt},
      {"unarchive without its flag",
       make({"setting_unarchiveChats"}, unarchive_empty),
       {OutcomeKind::MissingPayload, "UnarchiveChatsSettingUpdate"},
       std::nullopt},
      {"unarchive false",
       make({"setting_unarchiveChats"}, unarchive),
       {OutcomeKind::Applied, "UnarchiveChatsSettingUpdate"},
       EventType::UnarchiveChatsSettingUpdate},
      {"favourite sticker (false counts)",
       make({"favoriteSticker", "abc"}, favourite),
       {OutcomeKind::Applied, "FavoriteStickerUpdate"},
       EventType::FavoriteStickerUpdate},
      {"favourite sticker without its flag",
       make({"favoriteSticker", "abc"}, favourite_unset),
       {OutcomeKind::MissingPayload, "FavoriteStickerUpdate"},
       std::nullopt},
      {"favourite sticker with an empty hash",
       make({"favoriteSticker", ""}, favourite),
       {OutcomeKind::Skipped, "missing-filehash"},
       std::nullopt},
      {"recent sticker without value",
       [] {
         Mutation m;
         m.index = {"removeRecentSticker", "abc"};
         return m;
       }(),
       {OutcomeKind::Applied, "RemoveRecentStickerUpdate"},
       EventType::RemoveRecentStickerUpdate},
      {"favourites",
       make({"favorites"}, favourites),
       {OutcomeKind::Applied, "FavoritesUpdate"},
       EventType::FavoritesUpdate},
      {"favourites without action",
       make({"favorites"}),
       {OutcomeKind::MissingPayload, "FavoritesUpdate"},
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    EXPECT_EQ(f.apply(row.mutation), row.outcome);
    ASSERT_EQ(f.recorder->events.size(), row.event ? 1u : 0u);
    if (row.event) {
      EXPECT_EQ(f.recorder->events[0].first, *row.event);
    }
  }
}

TEST(ApplyMutation, SettingEventFields) {
  Fixture f;
  auto reply = make({"quick_reply", "7"}, [](Value& v) {
    v.quick_reply_action.emplace().field1 = "/hi";
    v.timestamp = 1'700'000'000'000;
  });
  (void)f.apply(std::move(reply));
  auto recent = make({"removeRecentSticker", "hash1"}, [](Value&) {});
  (void)f.apply(std::move(recent));
  (void)f.apply(make({"setting_disableLinkPreviews"},
                     [](Value& v) { v.disable_link_previews_setting.emplace().disabled = true; }));
  ASSERT_EQ(f.recorder->events.size(), 3u);
  const auto& q = f.recorder->events[0].second;
  EXPECT_EQ(q.id, "7");
  ASSERT_TRUE(q.action && q.action->quick_reply_action);
  EXPECT_EQ(q.action->quick_reply_action->field1, "/hi");
  EXPECT_EQ(q.timestamp, std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)));
  const auto& r = f.recorder->events[1].second;
  EXPECT_EQ(r.filehash, "hash1");
  EXPECT_EQ(r.timestamp, std::chrono::system_clock::time_point{});  // no timestamp: 1970
  ASSERT_TRUE(r.action && r.action->remove_recent_sticker_action);
  EXPECT_FALSE(r.action->remove_recent_sticker_action->timestamp);
  EXPECT_TRUE(f.recorder->events[2].second.value);
}

}  // namespace
}  // namespace orvalis::appstate
