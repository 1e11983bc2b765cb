#include "internal/group_query.h"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <variant>

#include "zadazi/iq/groups.h"
#include "zadazi/iq/iq_errors.h"

namespace orvalis::client {

namespace base = zadazi::base;
using zadazi::binary::Jid;
using zadazi::binary::Node;
using zadazi::runtime::Task;

namespace {

using FetchResult = std::expected<GroupMetadata, GroupError>;

GroupParticipantRole role_of(zadazi::iq::ParticipantType type) {
  switch (type) {
    case zadazi::iq::ParticipantType::Superadmin:
      return GroupParticipantRole::SuperAdmin;
    case zadazi::iq::ParticipantType::Admin:
      return GroupParticipantRole::Admin;
    default:
      return GroupParticipantRole::Member;
  }
}

MemberShareHistoryMode share_history_of(std::optional<zadazi::iq::MemberShareHistoryMode> mode) {
  if (!mode) return MemberShareHistoryMode::Unspecified;
  return *mode == zadazi::iq::MemberShareHistoryMode::AllMemberShare ? MemberShareHistoryMode::AllMembers
                                                                     : MemberShareHistoryMode::AdminsOnly;
}

}  // namespace

std::expected<std::optional<GroupInfo>, base::DynError> parse_group_metadata_reply(const Node& reply) {
  auto core = zadazi::iq::parse_group_info_response(reply);
  if (!core) return std::unexpected(base::make_error("{}", core.error().message()));
  if (!*core) return std::optional<GroupInfo>{};
  zadazi::iq::GroupInfo& g = **core;
  GroupInfo info;
  info.jid = std::move(g.id);
  info.subject = std::move(g.subject);
  info.description = std::move(g.description);
  info.participants.reserve(g.participants.size());
  for (auto& m : g.participants)
    info.participants.push_back(
        GroupParticipant{std::move(m.jid), std::move(m.phone_number), std::move(m.lid), role_of(m.participant_type)});
  info.addressing_mode = g.addressing_mode;
  info.size = g.size;
  if (g.ephemeral) info.ephemeral_expiration = g.ephemeral->expiration;
  info.locked = g.locked;
  info.announce = g.announcement;
  info.membership_approval = g.membership_approval_mode;
  info.members_can_add = g.member_add_mode == zadazi::iq::MemberAddMode::AllMemberAdd;
  info.members_can_share_link = g.member_link_mode == zadazi::iq::MemberLinkMode::AllMemberLink;
  info.is_community_announce = g.default_sub_group;
  info.has_parent = g.is_parent;
  info.has_group_history = g.group_history;
  info.has_capi = g.capi;
  info.member_share_history = share_history_of(g.member_share_group_history_mode);
  if (g.creation) {
    if (*g.creation > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(base::make_error("group creation time {} is out of range", *g.creation));
    info.creation_time = static_cast<std::int64_t>(*g.creation);
  }
  return std::optional<GroupInfo>(std::move(info));
}

zadazi::iq::InfoQuery GroupMetadataQuery::build(std::string id) const {
  auto query = zadazi::iq::build_group_info_request(group);
  query.id = std::move(id);
  return query;
}

std::expected<GroupMetadataQuery::Result, TypedParseFailure> GroupMetadataQuery::parse(const Node& reply) const {
  auto parsed = parse_group_metadata_reply(reply);
  if (!parsed) return std::unexpected(TypedParseFailure{std::move(parsed.error())});
  return std::move(*parsed);
}

Task<FetchResult> fetch_group_metadata(IqLink& link, Jid group) {
  auto answer = co_await execute_typed(link, GroupMetadataQuery{std::move(group)});
  if (!answer) co_return std::unexpected(GroupError(std::move(answer.error())));
  if (!*answer)
    co_return std::unexpected(GroupError::invalid_request("group query returned not-modified without a phash"));
  co_return convert_group_info(std::move(**answer));
}

// ---- the failure classes of a shared attempt ----

namespace {

bool closed_pipeline(const zadazi::socket::EncryptSendError* e) noexcept {
  using K = zadazi::socket::EncryptSendErrorKind;
  return e != nullptr && (e->kind == K::Transport || e->kind == K::ChannelClosed || e->kind == K::Poisoned);
}

bool wait_is(const IqError& e, std::initializer_list<zadazi::iq::IqWaitError::Kind> kinds) noexcept {
  const auto* wait = e.wait_error();
  if (wait == nullptr) return false;
  for (auto k : kinds)
    if (wait->kind() == k) return true;
  return false;
}

bool times_out(const ClientError& e) noexcept;
bool times_out(const IqError& e) noexcept {
  using K = IqError::Kind;
  switch (e.kind()) {
    case K::Timeout:
      return true;
    case K::Unclassified:
      return wait_is(e, {zadazi::iq::IqWaitError::Kind::Timeout});
    case K::ClientState:
      return e.client_error() != nullptr && times_out(*e.client_error());
    default:
      return false;
  }
}
bool times_out(const ClientError& e) noexcept {
  return e.kind() == ClientError::Kind::Iq && e.iq_error() != nullptr && times_out(*e.iq_error());
}

bool loses_connection(const ClientError& e) noexcept;
bool loses_connection(const IqError& e) noexcept {
  using K = IqError::Kind;
  using W = zadazi::iq::IqWaitError::Kind;
  switch (e.kind()) {
    case K::NotConnected:
    case K::Disconnected:
    case K::InternalChannelClosed:
      return true;
    case K::EncryptSend:
      return closed_pipeline(e.encrypt_send_error());
    case K::Unclassified:
      return wait_is(e, {W::NotConnected, W::Disconnected, W::InternalChannelClosed});
    case K::ClientState:
      return e.client_error() != nullptr && loses_connection(*e.client_error());
    default:
      return false;
  }
}
bool loses_connection(const ClientError& e) noexcept {
  switch (e.kind()) {
    case ClientError::Kind::NotConnected:
      return true;
    case ClientError::Kind::EncryptSend:
      return closed_pipeline(e.encrypt_send_error());
    case ClientError::Kind::Iq:
      return e.iq_error() != nullptr && loses_connection(*e.iq_error());
    default:
      return false;
  }
}

}  // namespace

SharedFailureClass classify_shared_failure(const GroupError& error) noexcept {
  const IqError* iq = error.iq_error();
  if (iq == nullptr) return SharedFailureClass::Other;
  if (times_out(*iq)) return SharedFailureClass::Timeout;
  if (loses_connection(*iq)) return SharedFailureClass::ConnectionLost;
  return SharedFailureClass::Other;
}

// ---- the shared fetch ----

namespace {

struct ServerRefusal {
  zadazi::iq::ServerErrorCode code;
  std::shared_ptr<const Node> response;
};
struct OtherFailure {
  std::string text;
  SharedFailureClass kind;
};
using Outcome = std::variant<GroupMetadata, ServerRefusal, OtherFailure>;

Outcome outcome_of(const FetchResult& result) {
  if (result) return *result;
  const GroupError& error = result.error();
  if (const IqError* iq = error.iq_error(); iq != nullptr && iq->server_error() != nullptr)
    return ServerRefusal{*iq->server_error(), iq->response()};
  return OtherFailure{error.message(), classify_shared_failure(error)};
}

FetchResult rebuild(const Outcome& outcome) {
  if (const auto* meta = std::get_if<GroupMetadata>(&outcome)) return *meta;
  if (const auto* refusal = std::get_if<ServerRefusal>(&outcome))
    return std::unexpected(
        GroupError(IqError::from_wait(zadazi::iq::IqWaitError::server_error(refusal->code), refusal->response)));
  const auto& other = std::get<OtherFailure>(outcome);
  switch (other.kind) {
    case SharedFailureClass::Timeout:
      return std::unexpected(GroupError(IqError::timeout()));
    case SharedFailureClass::ConnectionLost:
      return std::unexpected(GroupError(IqError::not_connected()));
    case SharedFailureClass::Other:
      break;
  }
  return std::unexpected(GroupError(base::make_error("group query failed on a shared attempt: {}", other.text)));
}

}  // namespace

struct GroupFetchTable::Slot {
  std::size_t followers = 0;  // under the table's mutex
  zadazi::runtime::Event event;
  std::mutex mutex;
  std::optional<Outcome> outcome;
};

struct GroupFetchAccess {
  static std::mutex& mutex(GroupFetchTable& t) { return t.mutex_; }
  static auto& entries(GroupFetchTable& t) { return t.entries_; }
};

std::size_t GroupFetchTable::in_flight() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t GroupFetchTable::followers(const Jid& group) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(group);
  return it == entries_.end() ? 0 : it->second->followers;
}

namespace {

// Takes the leader's entry out of the table (when it is still there) and wakes the followers; a leader
// dropped before its outcome still wakes them, and they start over.
struct LeaderExit {
  GroupFetchTable& table;
  const Jid& group;
  std::shared_ptr<GroupFetchTable::Slot> slot;
  bool released = false;

  std::size_t release() {
    released = true;
    std::lock_guard lock(GroupFetchAccess::mutex(table));
    auto& entries = GroupFetchAccess::entries(table);
    if (auto it = entries.find(group); it != entries.end() && it->second == slot) entries.erase(it);
    return slot->followers;
  }
  ~LeaderExit() {
    if (released) return;
    (void)release();
    slot->event.notify_all();
  }
};

}  // namespace

Task<FetchResult> fetch_group_metadata_shared(GroupFetchTable& table, Jid group, GroupFetch fetch) {
  for (;;) {
    std::shared_ptr<GroupFetchTable::Slot> slot;
    std::optional<zadazi::runtime::EventListener> listener;
    bool leads = false;
    {
      std::lock_guard lock(GroupFetchAccess::mutex(table));
      auto& entries = GroupFetchAccess::entries(table);
      if (auto it = entries.find(group); it != entries.end()) {
        slot = it->second;
        ++slot->followers;
        listener.emplace(slot->event.listen());
      } else {
        slot = std::make_shared<GroupFetchTable::Slot>();
        entries.emplace(group, slot);
        leads = true;
      }
    }
    if (leads) {
      LeaderExit exit{table, group, slot};
      auto result = co_await fetch();
      if (exit.release() > 0) {
        std::lock_guard lock(slot->mutex);
        slot->outcome = outcome_of(result);
      }
      slot->event.notify_all();
      co_return result;
    }
    co_await listener->wait();
    std::optional<Outcome> outcome;
    {
      std::lock_guard lock(slot->mutex);
      outcome = slot->outcome;
    }
    if (outcome) co_return rebuild(*outcome);
  }
}

}  // namespace orvalis::client
