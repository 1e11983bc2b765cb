#include "orvalis/persistence/skdm_targets.h"

#include <platform/log/log.h>

#include <algorithm>

#include "orvalis/store/store_error.h"

namespace orvalis::persistence {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;
namespace zs = zadazi::store;

namespace {
constexpr std::uint16_t kHostedDevice = 99;

// The group's sender-key tracking rows from the store.
Task<zs::SenderKeyRowsResult> load_tracking_rows(std::shared_ptr<const store::ProtocolBackend> store,
                                                 std::string group) {
  if (!store) co_return std::unexpected(std::string("no protocol store behind the client"));
  auto rows = co_await store->get_sender_key_devices(group);
  if (!rows) co_return std::unexpected(store::error_chain(rows.error()));
  std::vector<zs::SenderKeyDeviceRow> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back({std::string(*r.device), r.has_key});
  co_return out;
}

// Not a coroutine: g++ 12 mishandles named temporaries of this shape inside coroutine frames.
bool decision_cacheable(std::span<const Jid> targets, const SkdmServices::OwnUsers& own_users) {
  if (targets.empty()) return true;
  if (!own_users) return false;
  const auto users = own_users();
  const auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  return jids_all_match_user(targets, view(users.first), view(users.second));
}
}  // namespace

SkdmDecision::Verdict SkdmDecision::check(const SharedDevices& current, const zs::SharedDeviceMap& map_now,
                                          const Jid& sender_now) const {
  // A weak handle of a dropped object never equals a live one: compare the live pointer it still holds.
  if (devices.lock() != current) return Verdict::OtherDevices;
  if (map.lock() != map_now) return Verdict::OtherMap;
  if (change_count != map_now->change_count()) return Verdict::MapChanged;
  // Jid equality leaves the agent out on the phone-number, LID and hosted servers only.
  if (!(sender == sender_now)) return Verdict::OtherSender;
  return Verdict::Accepted;
}

std::vector<Jid> skdm_targets(std::span<const Jid> devices, const zs::SenderKeyDeviceMap& map, const Jid& sender) {
  std::vector<Jid> out;
  for (const Jid& d : devices) {
    if (d.device == kHostedDevice || d.server == JidServer::Hosted || d.server == JidServer::HostedLid) continue;
    if (d.user.view() == sender.user.view() && d.device == sender.device) continue;
    if (map.has_key(d.user.view(), d.device)) continue;
    out.push_back(d);
  }
  return out;
}

bool jids_all_match_user(std::span<const Jid> jids, std::optional<std::string_view> pn,
                         std::optional<std::string_view> lid) {
  return std::ranges::all_of(jids, [&](const Jid& j) {
    if (j.server == JidServer::Pn) return pn && j.user.view() == *pn;
    if (j.server == JidServer::Lid) return lid && j.user.view() == *lid;
    return false;
  });
}

std::vector<std::uint64_t> group_device_key_hashes(const zs::GroupRoutingInfo& group, const Jid& sender,
                                                   std::span<const Jid> devices) {
  std::vector<std::uint64_t> out;
  out.reserve(2 * group.participants.size() + devices.size() + 2);
  for (const Jid& p : group.participants) {
    out.push_back(zs::topology_key_hash(p.user.view()));
    if (p.server == JidServer::Lid) {
      if (const Jid* pn = group.pn_for_lid(p.user.view())) out.push_back(zs::topology_key_hash(pn->user.view()));
    } else if (auto found = group.find_by_pn(p.user.view()); found.found) {
      out.push_back(zs::topology_key_hash(group.lid_to_pn_map.entries[found.position].lid.view()));
    }
  }
  out.push_back(zs::topology_key_hash(sender.user.view()));
  for (const Jid& d : devices) out.push_back(zs::topology_key_hash(d.user.view()));
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

SkdmTargetResolver::SkdmTargetResolver(zadazi::runtime::Runtime& runtime, zs::DeviceTopology& topology,
                                       zs::SenderKeyDeviceCache& sender_keys,
                                       std::shared_ptr<const store::ProtocolBackend> store, SkdmServices services,
                                       Settings settings)
    : topology_(topology),
      sender_keys_(sender_keys),
      store_(std::move(store)),
      services_(std::move(services)),
      caching_(settings.caching),
      devices_(runtime, std::move(settings.devices)),
      decisions_(runtime, std::move(settings.decisions)) {}

Task<std::optional<SharedDevices>> SkdmTargetResolver::devices_for(
    const Jid& group, const std::shared_ptr<const zs::GroupRoutingInfo>& info, const Jid& sender) {
  const std::uint64_t start = topology_.version();
  if (caching_) {
    const std::optional<std::shared_ptr<const GroupDeviceEntry>> hit = co_await devices_.get(group);
    if (hit) {
      const GroupDeviceEntry& entry = **hit;
      if (entry.group.lock() == info) {
        if (entry.version == start) {
          counters_.device_hits.fetch_add(1, std::memory_order_relaxed);
          std::optional<SharedDevices> out = entry.devices;
          co_return out;
        }
        if (!topology_.changed_since(entry.version, *entry.key_hashes)) {
          counters_.device_revalidations.fetch_add(1, std::memory_order_relaxed);
          auto fresh = std::make_shared<GroupDeviceEntry>(entry);
          fresh->version = start;
          std::shared_ptr<const GroupDeviceEntry> renewed = std::move(fresh);
          SharedDevices devices = entry.devices;
          co_await devices_.insert(group, std::move(renewed));
          std::optional<SharedDevices> out = std::move(devices);
          co_return out;
        }
      }
    }
    counters_.device_misses.fetch_add(1, std::memory_order_relaxed);
  }
  auto resolved = co_await services_.resolve_participant_devices(*info, sender);
  if (!resolved) {
    counters_.resolution_failures.fetch_add(1, std::memory_order_relaxed);
    platform::log::warn(kSendLogTarget, "Failed to resolve devices for SKDM check in {}: {}", group.to_string(),
                        resolved.error());
    co_return std::nullopt;
  }
  if (caching_ && resolved->cacheable) {
    auto hashes =
        std::make_shared<const std::vector<std::uint64_t>>(group_device_key_hashes(*info, sender, *resolved->devices));
    auto made = std::make_shared<GroupDeviceEntry>();
    made->group = info;
    made->key_hashes = std::move(hashes);
    made->devices = resolved->devices;
    made->version = start;
    std::shared_ptr<const GroupDeviceEntry> entry = std::move(made);
    co_await devices_.insert(group, std::move(entry));
  }
  std::optional<SharedDevices> out = std::move(resolved->devices);
  co_return out;
}

Task<std::optional<SkdmAnswer>> SkdmTargetResolver::resolve_skdm_targets(
    const Jid& group, const std::string& group_text, std::shared_ptr<const zs::GroupRoutingInfo> info,
    const Jid& sender) {
  // Temporaries are named before each co_await: g++ 12 can free braced ones twice.
  auto read = [store = store_, group_text] { return load_tracking_rows(store, group_text); };
  const zs::SharedDeviceMap map = co_await sender_keys_.get_or_load(group_text, std::move(read));
  auto devices = co_await devices_for(group, info, sender);
  if (!devices) co_return std::nullopt;
  if (caching_) {
    const std::optional<std::shared_ptr<const SkdmDecision>> hit = co_await decisions_.get(group);
    if (hit) {
      if ((*hit)->check(*devices, map, sender) == SkdmDecision::Verdict::Accepted) {
        counters_.decision_hits.fetch_add(1, std::memory_order_relaxed);
        SkdmAnswer answer(std::move(*devices), (*hit)->targets);
        co_return answer;
      }
      counters_.decision_rejections.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::vector<Jid> targets = skdm_targets(**devices, *map, sender);
  if (caching_) {
    // Only answers that send the key to nobody but the account's own devices are worth keeping.
    if (decision_cacheable(targets, services_.own_users)) {
      auto decision = std::make_shared<SkdmDecision>();
      decision->sender = sender;
      decision->devices = *devices;
      decision->map = map;
      decision->change_count = map->change_count();
      decision->targets = targets;
      std::shared_ptr<const SkdmDecision> kept = std::move(decision);
      co_await decisions_.insert(group, std::move(kept));
    } else {
      counters_.decisions_not_cacheable.fetch_add(1, std::memory_order_relaxed);
    }
  }
  SkdmAnswer answer(std::move(*devices), std::move(targets));
  co_return answer;
}

}  // namespace orvalis::persistence
