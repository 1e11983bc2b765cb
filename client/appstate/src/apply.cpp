#include "orvalis/appstate/apply.h"

#include <platform/log/log.h>
#include <zadazi/appstate/errors.h>

#include <limits>

#include "internal/setting_events.h"
#include "message_schema/sync_action.schema.h"
#include "orvalis/appstate/log_privacy.h"

namespace orvalis::appstate {

using client::AppStateActionEvent;
using client::EventType;
using zadazi::appstate::Mutation;
using zadazi::appstate::SyncdOperation;
using zadazi::runtime::Task;
using OutcomeKind = MutationOutcome::Kind;
using Value = message_schema::SyncActionValue;

namespace {

constexpr std::string_view kApplyLog = "Client/AppState";
constexpr std::string_view kChatLog = "orvalis::features::chat_actions";
constexpr std::string_view kCallLog = "orvalis::features::call_log";

MutationOutcome applied(std::string_view label) { return {OutcomeKind::Applied, label}; }
MutationOutcome missing(std::string_view label) { return {OutcomeKind::MissingPayload, label}; }
MutationOutcome skipped(std::string_view reason) { return {OutcomeKind::Skipped, reason}; }
constexpr MutationOutcome kUnclaimed{OutcomeKind::Unclaimed, {}};

using Clock = std::chrono::system_clock;

// The value's milliseconds as a time; none when absent or out of range.
std::optional<Clock::time_point> value_time(const Mutation& m) {
  if (!m.value || !m.value->timestamp) return std::nullopt;
  const std::int64_t ms = *m.value->timestamp;
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms > kLimit || ms < -kLimit) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)));
}

AppStateActionEvent base_event(const Mutation& m, bool full_sync) {
  AppStateActionEvent e;
  e.value_timestamp = value_time(m);
  if (e.value_timestamp) {
    e.timestamp = *e.value_timestamp;
  } else if (m.value && m.value->timestamp) {
    e.timestamp = Clock::now();  // present but does not fit
  }
  e.full_sync = full_sync;
  return e;
}

void publish(const ApplyTarget& target, EventType type, AppStateActionEvent event) {
  if (target.events) target.events->dispatch(client::ClientEvent{type, std::move(event)});
}

// The part of the value an action owns, moved into a value of its own.
template <typename Part>
std::shared_ptr<const Value> take(message_schema::Box<Part> Value::*field, Mutation& m) {
  auto out = std::make_shared<Value>();
  (*out).*field = std::move((*m.value).*field);
  return out;
}

struct ChatRow {
  std::string_view action;
  bool remove;
  EventType type;
  std::string_view label;
  bool message_key;
};

constexpr ChatRow kChatRows[] = {
    {"pin", false, EventType::PinUpdate, "PinUpdate", false},
    {"pin_v1", false, EventType::PinUpdate, "PinUpdate", false},
    {"mute", false, EventType::MuteUpdate, "MuteUpdate", false},
    {"star", false, EventType::StarUpdate, "StarUpdate", true},
    {"lock", false, EventType::LockChatUpdate, "LockChatUpdate", false},
    {"archive", false, EventType::ArchiveUpdate, "ArchiveUpdate", false},
    {"contact", false, EventType::ContactUpdate, "ContactUpdate", false},
    {"contact", true, EventType::ContactUpdate, "ContactRemoved", false},
    {"clearChat", false, EventType::ClearChatUpdate, "ClearChatUpdate", false},
    {"deleteChat", false, EventType::DeleteChatUpdate, "DeleteChatUpdate", false},
    {"markChatAsRead", false, EventType::MarkChatAsReadUpdate, "MarkChatAsReadUpdate", false},
    {"mark_chat_as_read", false, EventType::MarkChatAsReadUpdate, "MarkChatAsReadUpdate", false},
    {"deleteMessageForMe", false, EventType::DeleteMessageForMeUpdate, "DeleteMessageForMeUpdate", true},
    {"userStatusMute", false, EventType::UserStatusMuteUpdate, "UserStatusMuteUpdate", false},
};

// Whether the value holds the row's part; takes it into the event when it does.
bool take_part(std::string_view action, Mutation& m, AppStateActionEvent& e) {
  if (!m.value) return false;
  auto& v = *m.value;
  const auto grab = [&](auto field) {
    if (!(v.*field)) return false;
    e.action = take(field, m);
    return true;
  };
  if (action == "pin" || action == "pin_v1") return grab(&Value::pin_action);
  if (action == "mute") return grab(&Value::mute_action);
  if (action == "star") return grab(&Value::star_action);
  if (action == "lock") {
    if (!v.lock_chat_action || !v.lock_chat_action->locked) return false;
    e.flag = *v.lock_chat_action->locked;
    return grab(&Value::lock_chat_action);
  }
  if (action == "archive") return grab(&Value::archive_chat_action);
  if (action == "contact") return grab(&Value::contact_action);
  if (action == "clearChat") return grab(&Value::clear_chat_action);
  if (action == "deleteChat") return grab(&Value::delete_chat_action);
  if (action == "markChatAsRead" || action == "mark_chat_as_read") return grab(&Value::mark_chat_as_read_action);
  if (action == "deleteMessageForMe") return grab(&Value::delete_message_for_me_action);
  if (action == "userStatusMute") {
    if (v.user_status_mute_action) e.flag = v.user_status_mute_action->field1.value_or(false);
    return grab(&Value::user_status_mute_action);
  }
  return false;
}

MutationOutcome apply_chat_action(const ApplyTarget& target, Mutation& m, bool full_sync) {
  const auto& index = m.index;
  const bool remove = m.operation == SyncdOperation::REMOVE;
  const ChatRow* row = nullptr;
  for (const auto& r : kChatRows) {
    if (r.action == index[0] && r.remove == remove) row = &r;
  }
  if (!row) return kUnclaimed;
  if (index.size() < 2) {
    platform::log::warn(kChatLog, "Skipping chat mutation '{}': missing JID in index", index[0]);
    return skipped("missing-jid");
  }
  auto jid = zadazi::binary::parse_jid(index[1]);
  if (!jid) {
    platform::log::warn(kChatLog, "Skipping chat mutation '{}': malformed JID", index[0]);
    return skipped("malformed-jid");
  }
  auto event = base_event(m, full_sync);
  event.jid = std::move(*jid);
  if (row->message_key) {
    if (index.size() < 5) {
      platform::log::warn(kChatLog, "Skipping {} mutation: expected 5 index elements, got {}", index[0], index.size());
      return skipped("bad-message-key");
    }
    event.message_id = index[2];
    event.from_me = index[3] == "1";
    if (index[4] != "0") {
      auto participant = zadazi::binary::parse_jid(index[4]);
      if (!participant) {
        platform::log::warn(kChatLog, "Skipping {} mutation: malformed participant JID ({})", index[0],
                            keyed_hex_digest(index[4]));
        return skipped("bad-message-key");
      }
      event.participant = std::move(*participant);
    }
  }
  if (!remove) {
    if (!take_part(row->action, m, event)) return missing(row->label);
    if (row->action == "clearChat") {
      event.delete_starred = index.size() > 2 && index[2] == "1";
      event.delete_media = index.size() > 3 && index[3] == "1";
    } else if (row->action == "deleteChat") {
      event.delete_media = !(index.size() > 2 && index[2] == "0");
    }
  }
  publish(target, row->type, std::move(event));
  return applied(row->label);
}

MutationOutcome apply_call_log(const ApplyTarget& target, Mutation& m, bool full_sync) {
  if (m.index.size() < 2) {
    platform::log::warn(kCallLog, "Skipping call_log mutation: missing call creator JID in index");
    return skipped("bad-creator-jid");
  }
  auto creator = zadazi::binary::parse_jid(m.index[1]);
  if (!creator) {
    platform::log::warn(kCallLog, "Skipping call_log mutation: malformed call creator JID");
    return skipped("bad-creator-jid");
  }
  if (m.index.size() < 3) {
    platform::log::warn(kCallLog, "Skipping call_log mutation: missing call id in index");
    return skipped("missing-call-id");
  }
  if (!m.value || !m.value->call_log_action || !m.value->call_log_action->call_log_record) {
    return missing("CallLogSync");
  }
  auto event = base_event(m, full_sync);
  if (!event.value_timestamp && m.value->timestamp) event.timestamp = Clock::now();
  event.call_id = m.index[2];
  event.from_me = target.account && target.account->is_own_jid(*creator);
  event.jid = std::move(*creator);
  event.action = take(&Value::call_log_action, m);
  publish(target, EventType::CallLogSync, std::move(event));
  return applied("CallLogSync");
}

constexpr std::string_view kLabelLog = "orvalis::features::labels";

MutationOutcome apply_label(const ApplyTarget& target, Mutation& m, bool full_sync) {
  const auto& index = m.index;
  const std::string_view action = index[0];
  if (action != "label_jid" && action != "label_edit" && action != "label_message") return kUnclaimed;
  if (index.size() < 2) {
    platform::log::warn(kLabelLog, "Skipping label mutation '{}': missing label id in index", action);
    return skipped("missing-label-id");
  }
  auto event = base_event(m, full_sync);
  event.label_id = index[1];
  if (action != "label_edit") {
    if (index.size() < 3) {
      platform::log::warn(kLabelLog, "Skipping {} mutation: missing chat JID in index", action);
      return skipped("bad-chat-jid");
    }
    auto chat = zadazi::binary::parse_jid(index[2]);
    if (!chat) {
      platform::log::warn(kLabelLog, "Skipping {} mutation: malformed chat JID ({})", action,
                          keyed_hex_digest(index[2]));
      return skipped("bad-chat-jid");
    }
    event.jid = std::move(*chat);
  }
  if (action == "label_message") {
    if (index.size() < 4 || index[3].empty()) {
      platform::log::warn(kLabelLog, "Skipping label_message mutation: missing or empty message id in index");
      return skipped("missing-message-id");
    }
    event.message_id = index[3];
  }
  const bool edit = action == "label_edit";
  const auto label = edit ? std::string_view("LabelEditUpdate")
                          : (action == "label_jid" ? std::string_view("LabelAssociationUpdate")
                                                   : std::string_view("MessageLabelAssociationUpdate"));
  if (!m.value || (edit ? !m.value->label_edit_action : !m.value->label_association_action)) return missing(label);
  event.action = edit ? take(&Value::label_edit_action, m) : take(&Value::label_association_action, m);
  publish(target,
          edit ? EventType::LabelEditUpdate
               : (action == "label_jid" ? EventType::LabelAssociationUpdate : EventType::MessageLabelAssociationUpdate),
          std::move(event));
  return applied(label);
}

MutationOutcome apply_status_privacy(const ApplyTarget& target, Mutation& m, bool full_sync) {
  if (!m.value || !m.value->status_privacy_action || !m.value->status_privacy_action->mode) {
    return missing("StatusPrivacyUpdate");
  }
  auto event = base_event(m, full_sync);
  if (!event.value_timestamp) event.timestamp = Clock::now();
  event.action = take(&Value::status_privacy_action, m);
  publish(target, EventType::StatusPrivacyUpdate, std::move(event));
  return applied("StatusPrivacyUpdate");
}

Task<MutationOutcome> apply_nct_salt(const ApplyTarget& target, Mutation& m) {
  if (m.operation == SyncdOperation::REMOVE) {
    platform::log::debug(kApplyLog, "Removing NCT salt via app state sync");
    if (target.account) co_await target.account->set_nct_salt(std::nullopt);
    co_return applied("NctSaltCleared");
  }
  if (!m.value || !m.value->nct_salt_sync_action || !m.value->nct_salt_sync_action->salt) {
    co_return missing("NctSaltStored");
  }
  auto salt = *m.value->nct_salt_sync_action->salt;
  if (salt.empty()) {
    platform::log::warn(kApplyLog, "nct_salt_sync mutation has empty salt, ignoring");
    co_return skipped("empty-salt");
  }
  platform::log::debug(kApplyLog, "Stored NCT salt via app state sync ({} bytes)", salt.size());
  if (target.account) co_await target.account->set_nct_salt(std::move(salt));
  co_return applied("NctSaltStored");
}

Task<MutationOutcome> apply_push_name(const ApplyTarget& target, Mutation& m) {
  if (!m.value || !m.value->push_name_setting || !m.value->push_name_setting->name) {
    co_return missing("SelfPushNameUpdated");
  }
  std::string name = *m.value->push_name_setting->name;
  std::string old_name = target.account ? target.account->push_name() : std::string();
  if (old_name == name) {
    platform::log::debug(kApplyLog, "Push name mutation received but name unchanged");
    co_return skipped("unchanged-push-name");
  }
  platform::log::debug(kApplyLog, "Persisting changed push name from app state mutation");
  if (target.account) co_await target.account->set_push_name(name);
  AppStateActionEvent event;
  event.old_name = old_name;
  event.new_name = name;
  event.flag = true;
  publish(target, EventType::SelfPushNameUpdated, std::move(event));
  if (old_name.empty() && !name.empty() && target.account) {
    co_await target.account->send_available_presence();
  }
  co_return applied("SelfPushNameUpdated");
}

std::string_view handler_of(const Mutation& m, const MutationOutcome& outcome, std::string_view group) {
  if (outcome.kind == OutcomeKind::Unclaimed || outcome.kind == OutcomeKind::EmptyIndex) return "none";
  (void)m;
  return group;
}

}  // namespace

std::string MutationOutcome::log_form() const {
  switch (kind) {
    case OutcomeKind::Applied:
      return std::string(text);
    case OutcomeKind::MissingPayload:
      return std::string(text) + " (malformed: no event)";
    case OutcomeKind::Skipped:
      return std::string(text) + " (skipped: no event)";
    case OutcomeKind::Unclaimed:
      return "unclaimed";
    case OutcomeKind::EmptyIndex:
      break;
  }
  return "empty-index";
}

Task<MutationOutcome> apply_app_state_mutation(ApplyTarget target, MutationLogContext context, Mutation& m,
                                               bool full_sync, bool log_full_sync) {
  MutationOutcome outcome = kUnclaimed;
  std::string_view group = "none";
  // Described before a handler takes the parts it owns out of the value.
  const auto level = log_full_sync ? platform::log::Level::Trace : platform::log::Level::Debug;
  const auto summary =
      context.collection && platform::log::level_admitted(level) ? describe_mutation_value(m) : MutationValueSummary{};
  if (m.index.empty()) {
    outcome = {OutcomeKind::EmptyIndex, {}};
  } else {
    const std::string& action = m.index[0];
    const bool set = m.operation != SyncdOperation::REMOVE;
    if (action == "nct_salt_sync") {
      group = "nct_salt";
      outcome = co_await apply_nct_salt(target, m);
    } else if (outcome = apply_chat_action(target, m, full_sync); outcome.kind != OutcomeKind::Unclaimed) {
      group = "chat_actions";
    } else if (set && action == "pnForLidChat") {
      group = "pn_for_lid_chat";
      const bool pair =
          m.index.size() == 2 && m.value && m.value->pn_for_lid_chat_action && m.value->pn_for_lid_chat_action->pn_jid;
      outcome = pair ? applied("LidPnMappingStored") : missing("LidPnMappingStored");
    } else if (set && (outcome = apply_label(target, m, full_sync)).kind != OutcomeKind::Unclaimed) {
      group = "labels";

    } else if (set && action == "call_log") {
      group = "call_log";
      outcome = apply_call_log(target, m, full_sync);
    } else if (set && action == "status_privacy" && m.index.size() == 1) {
      group = "status_privacy";
      outcome = apply_status_privacy(target, m, full_sync);
    } else if (auto setting = appstate_internal::apply_setting_or_sticker(m, base_event(m, full_sync));
               setting.outcome.kind != OutcomeKind::Unclaimed) {
      group = "settings";
      outcome = setting.outcome;
      if (setting.publish) publish(target, setting.publish->type, std::move(setting.publish->event));
    } else if (set && action == "setting_pushName") {
      group = "push_name";
      outcome = co_await apply_push_name(target, m);
    }
  }
  log_app_state_mutation(context, log_full_sync, handler_of(m, outcome, group), m, outcome, summary);
  if (outcome.kind == OutcomeKind::MissingPayload) {
    platform::log::warn(kApplyLog, "{} mutation missing {} payload; index has {} element(s)",
                        m.index.empty() ? std::string() : m.index[0], outcome.text, m.index.size());
  }
  co_return outcome;
}

Task<zadazi::base::DynError> apply_committed_mutations(ApplyTarget target, zadazi::base::DynError error, bool full_sync,
                                                       bool log_full_sync) {
  auto* committed = error.downcast_mut<zadazi::appstate::CommittedMutationsError>();
  if (!committed) co_return std::move(error);
  auto mutations = std::move(committed->mutations);
  const auto collection = committed->collection;
  const auto cursor = committed->state.version;
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    MutationLogContext context{cursor, i + 1, collection, mutations.size()};
    (void)co_await apply_app_state_mutation(target, context, mutations[i], full_sync, log_full_sync);
  }
  co_return std::move(committed->source);
}

}  // namespace orvalis::appstate
