#include "orvalis/client/group_routing.h"

#include <platform/log/log.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/client_impl.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/client/lid_pn_ops.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/store/backend.h"
#include "zadazi/iq/group_info.h"
#include "zadazi/iq/groups.h"
#include "zadazi/send/participant_hash.h"

namespace orvalis::client {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;
using zadazi::store::GroupRoutingInfo;
using zadazi::store::SharedGroupRoutingInfo;
using Result = std::expected<SharedGroupRoutingInfo, GroupError>;

// One async lock per group key, alive while someone holds or waits for it.
struct GroupKeyLocks {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<zadazi::runtime::AsyncMutex>> locks;
};

namespace {

GroupKeyLocks& key_locks(Client& client) {
  auto& impl = client.impl();
  std::call_once(impl.group_locks_once, [&] { impl.group_locks = std::make_shared<GroupKeyLocks>(); });
  return *impl.group_locks;
}

std::shared_ptr<const store::Backend> store_of(Client& client) { return client.persistence().backend(); }

// A stored row as a record; anything unreadable counts as none, silently.
Task<SharedGroupRoutingInfo> persisted_record(Client& client, const std::string& key) {
  auto store = store_of(client);
  if (!store) co_return nullptr;
  auto row = co_await store->get_group_metadata(key);
  if (!row || !*row) co_return nullptr;
  const auto& bytes = **row;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  auto decoded = zadazi::store::RecordCodec<GroupRoutingInfo>::decode(text);
  if (!decoded) co_return nullptr;
  co_return std::make_shared<const GroupRoutingInfo>(std::move(*decoded));
}

std::optional<std::string> phash_of(const SharedGroupRoutingInfo& record) {
  if (!record) return std::nullopt;
  auto hash = zadazi::send::participant_hash(record->participants);
  if (!hash) return std::nullopt;
  return std::move(*hash);
}

bool lacks_lid_entries(const GroupRoutingInfo& info) {
  if (info.addressing_mode != zadazi::group_routing::AddressingMode::Lid) return false;
  for (const auto& p : info.participants)
    if (p.server == JidServer::Lid && info.pn_for_lid(p.user.view()) == nullptr) return true;
  return false;
}

std::size_t mapped_lids(const GroupRoutingInfo& info) {
  std::size_t n = 0;
  for (const auto& p : info.participants)
    if (p.server == JidServer::Lid && info.pn_for_lid(p.user.view()) != nullptr) ++n;
  return n;
}

Task<SharedGroupRoutingInfo> record_from_answer(Client& client, const zadazi::iq::GroupInfo& answer) {
  GroupRoutingInfo info;
  info.addressing_mode = answer.addressing_mode;
  info.is_community_announce = answer.default_sub_group;
  std::unordered_map<std::string, Jid> map;
  for (const auto& p : answer.participants) {
    info.participants.push_back(p.jid);
    if (answer.addressing_mode == zadazi::group_routing::AddressingMode::Lid && p.phone_number)
      map[std::string(p.jid.user.view())] = *p.phone_number;
  }
  info.set_lid_pn_map_from_map(map);
  if (!map.empty()) {
    std::vector<devices::LidPnPair> pairs;
    for (const auto& [lid, pn] : map)
      if (pn.server == JidServer::Pn) pairs.push_back({lid, std::string(pn.user.view())});
    if (!pairs.empty())
      (void)co_await persist_lid_pn_mapping(client, std::move(pairs), devices::LearningSource::Other, {});
  }
  co_await complete_group_lid_pn_map(client, info);
  co_return std::make_shared<const GroupRoutingInfo>(std::move(info));
}

}  // namespace

Task<GroupKeyGuard> lock_group_key(Client& client, const Jid& group) {
  auto& table = key_locks(client);
  std::shared_ptr<zadazi::runtime::AsyncMutex> mutex;
  {
    std::lock_guard lock(table.mutex);
    auto& slot = table.locks[group.to_string()];
    mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<zadazi::runtime::AsyncMutex>();
      slot = mutex;
    }
    // Forget keys nobody holds any more.
    for (auto it = table.locks.begin(); it != table.locks.end();)
      it = it->second.expired() ? table.locks.erase(it) : std::next(it);
  }
  auto guard = co_await mutex->lock();
  co_return GroupKeyGuard{std::move(mutex), std::move(guard)};
}

Task<Result> query_group_info_cached(Client& client, Jid group, bool force_refresh) {
  auto& cache = client.caches().groups();
  auto found = co_await cache.get(group);
  if (found && !force_refresh) co_return found;
  co_return co_await query_group_info(client, std::move(group), std::move(found));
}

Task<Result> query_group_info(Client& client, Jid group, SharedGroupRoutingInfo cached) {
  auto& cache = client.caches().groups();
  const std::string key = group.to_string();
  for (;;) {
    std::optional<GroupKeyGuard> held;
    SharedGroupRoutingInfo persisted;
    if (!cached) {
      held.emplace(co_await lock_group_key(client, group));
      if (auto now = co_await cache.get(group)) {
        cached = std::move(now);
        held.reset();
      } else {
        persisted = co_await persisted_record(client, key);
      }
    }
    const auto phash = phash_of(cached ? cached : persisted);
    auto reply = co_await send_iq(client, zadazi::iq::build_group_info_request(group, phash));
    if (!reply) co_return std::unexpected(GroupError(std::move(reply.error())));
    auto answer = zadazi::iq::parse_group_info_response(**reply);
    if (!answer) co_return std::unexpected(GroupError(zadazi::base::make_error(answer.error().message())));

    if (*answer) {
      auto fresh = co_await record_from_answer(client, **answer);
      if (held) {
        co_await store_group_routing_info(client, group, fresh, std::nullopt);
        co_return fresh;
      }
      auto guard = co_await lock_group_key(client, group);
      auto now = co_await cache.get(group);
      if (now == cached) {
        co_await store_group_routing_info(client, group, fresh, std::nullopt);
        co_return fresh;
      }
      if (now) co_return now;  // another task published meanwhile
      cached = nullptr;        // invalidated while in flight: start over
      continue;
    }

    // Not modified.
    if (held) {
      if (!persisted) co_return std::unexpected(GroupError::invalid_request(std::string(kNotModifiedWithoutCache)));
      auto copy = *persisted;
      co_await complete_group_lid_pn_map(client, copy);
      auto shared = std::make_shared<const GroupRoutingInfo>(std::move(copy));
      co_await cache.insert(group, shared);
      co_return shared;
    }
    auto guard = co_await lock_group_key(client, group);
    auto now = co_await cache.get(group);
    if (!now) {
      cached = nullptr;
      continue;
    }
    if (lacks_lid_entries(*now)) {
      auto copy = *now;
      co_await complete_group_lid_pn_map(client, copy);
      if (mapped_lids(copy) > mapped_lids(*now)) {
        auto shared = std::make_shared<const GroupRoutingInfo>(std::move(copy));
        co_await store_group_routing_info(client, group, shared, std::nullopt);
        co_return shared;
      }
    }
    co_return now;
  }
}

Task<void> complete_group_lid_pn_map(Client& client, GroupRoutingInfo& info) {
  if (info.addressing_mode != zadazi::group_routing::AddressingMode::Lid) co_return;
  std::vector<std::string> missing;
  for (const auto& p : info.participants)
    if (p.server == JidServer::Lid && info.pn_for_lid(p.user.view()) == nullptr) missing.emplace_back(p.user.view());
  if (missing.empty()) co_return;
  auto* devices = client_devices(client);
  if (devices == nullptr || !devices->mapping) co_return;
  std::vector<zadazi::group_routing::LidPnPair> found;
  // One resolution at a time: well within the limit of 16 in flight.
  for (auto& user : missing) {
    auto entry = co_await devices->mapping->resolve_alternate_jid(user, true);
    if (!entry || !*entry) continue;
    found.push_back({zadazi::base::SmallString(user), Jid::from_user(*(*entry)->phone_number)});
  }
  if (!found.empty()) info.merge_lid_pn_pairs(std::move(found));
}

Task<void> store_group_routing_info(Client& client, const Jid& group, SharedGroupRoutingInfo info,
                                    std::optional<std::uint64_t> generation) {
  if (generation && (client.shutdown_signal()->begun.load() ||
                     client.lifecycle().generation_cell()->load(std::memory_order_acquire) != *generation))
    co_return;
  const std::string key = group.to_string();
  std::string json;
  json.reserve(128);
  zadazi::store::RecordCodec<GroupRoutingInfo>::encode(*info, json);
  if (auto store = store_of(client)) {
    auto put = co_await store->put_group_metadata(key, zadazi::base::Bytes::copy_from(std::string_view(json)));
    if (!put)
      platform::log::warn(kGroupsLog, "Failed to persist group metadata for {}: {}", key, put.error().message());
  }
  co_await client.caches().groups().insert(group, std::move(info));
}

}  // namespace orvalis::client
