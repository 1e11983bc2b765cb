#include "orvalis/devices/dm_devices.h"

#include <algorithm>

#include "platform/log/log.h"

namespace orvalis::devices {

using zadazi::base::DynError;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::RedactedJid;

namespace {

constexpr std::string_view kLog = "orvalis::client::device_registry";

bool is_user_server(JidServer s) {
  return s == JidServer::Pn || s == JidServer::Lid || s == JidServer::Hosted || s == JidServer::HostedLid;
}

// The agent only counts off the user servers.
bool same_own_address(const Jid& a, const Jid& b) {
  return a.user.view() == b.user.view() && a.device == b.device && a.integrator == b.integrator &&
         a.server == b.server && (is_user_server(a.server) || a.agent == b.agent);
}
bool same_own_address(const std::optional<Jid>& a, const std::optional<Jid>& b) {
  return a.has_value() == b.has_value() && (!a || same_own_address(*a, *b));
}

bool same_device(const Jid& a, const Jid& b) { return a.user.view() == b.user.view() && a.device == b.device; }

void append_unhosted(std::vector<Jid>& out, const std::vector<Jid>& devices) {
  for (const Jid& d : devices)
    if (d.device != 99 && d.server != JidServer::Hosted && d.server != JidServer::HostedLid) out.push_back(d);
}

}  // namespace

DmDevices::DmDevices(std::shared_ptr<DeviceRegistry> registry, std::shared_ptr<DeviceSync> sync,
                     zadazi::runtime::Runtime& runtime, std::optional<std::uint64_t> capacity, bool use_cache)
    : registry_(std::move(registry)),
      sync_(std::move(sync)),
      use_cache_(use_cache),
      cache_(runtime, zadazi::store::PortableCacheSettings<Entry>{capacity, std::nullopt, std::nullopt, nullptr}) {}

DmFanout dm_recipient_devices(std::vector<Jid> devices, const Jid& own_pn, const std::optional<Jid>& own_lid) {
  std::erase_if(devices, [&](const Jid& d) { return same_device(d, own_pn) || (own_lid && same_device(d, *own_lid)); });
  const auto own = [&](const Jid& d) {
    return d.user.view() == own_pn.user.view() || (own_lid && d.user.view() == own_lid->user.view());
  };
  auto split = std::stable_partition(devices.begin(), devices.end(), own);
  DmFanout out;
  out.own_count = static_cast<std::size_t>(split - devices.begin());
  out.devices = std::move(devices);
  return out;
}

Task<std::expected<std::vector<Jid>, DynError>> DmDevices::refresh_user_device_lists(std::vector<Jid> users) {
  for (auto& j : users) j = j.to_non_ad();
  zadazi::binary::sort_and_dedup_jids(users);
  co_return co_await sync_->refresh_devices_with_adv_recovery(std::move(users), DeviceSyncMode::StaleOnEvictionChange);
}

Task<std::expected<std::pair<std::vector<Jid>, bool>, DynError>> DmDevices::resolve_dm_devices_uncached(DmTarget t) {
  const Jid& s = t.send_target;
  const Jid& y = t.own_pn;
  if (t.refresh) {
    std::vector<Jid> both;
    both.push_back(s);
    both.push_back(y);
    auto refreshed = co_await refresh_user_device_lists(std::move(both));
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  }
  auto recipient = co_await registry_->get_devices_from_registry(s);
  if (!recipient) {
    std::vector<Jid> one;
    one.push_back(t.recipient);
    if (auto warmed = co_await sync_->get_devices_for_users(one); !warmed)
      platform::log::warn(kLog, "device-list warmup for {} failed: {}", RedactedJid(t.recipient).to_string(),
                          warmed.error().alternate());
    recipient = co_await registry_->get_devices_from_registry(s);
  }
  const bool self_send = (s.server == JidServer::Lid && t.own_lid && t.own_lid->user.view() == s.user.view()) ||
                         (s.server == JidServer::Pn && s.user.view() == y.user.view());
  std::optional<std::vector<Jid>> own;
  if (!(self_send && recipient)) {
    own = co_await registry_->get_devices_from_registry(y);
    if (!own) {
      std::vector<Jid> one;
      one.push_back(y);
      if (auto warmed = co_await sync_->get_devices_for_users(one); !warmed)
        platform::log::warn(kLog, "own device-list warmup failed: {}", warmed.error().alternate());
      own = co_await registry_->get_devices_from_registry(y);
    }
  }

  std::vector<Jid> list;
  if (recipient) {
    append_unhosted(list, *recipient);
  } else {
    list.push_back(s);
  }
  if (own) append_unhosted(list, *own);
  const bool cacheable = recipient.has_value() && (own.has_value() || self_send);
  std::erase_if(list, [&](const Jid& d) { return same_device(d, y) || (t.own_lid && same_device(d, *t.own_lid)); });
  if (s.server == JidServer::Lid) {
    if (!t.own_lid)
      co_return std::unexpected(
          zadazi::base::make_error("Cannot send a LID-addressed DM before the device LID is known"));
    for (Jid& d : list)
      if (d.server == JidServer::Pn && d.user.view() == y.user.view())
        d = Jid(t.own_lid->user.view(), JidServer::Lid, 0, d.device);
  }
  zadazi::binary::sort_and_dedup_jids(list);
  co_return std::pair{std::move(list), cacheable};
}

Task<std::vector<std::uint64_t>> DmDevices::key_hashes(const DmTarget& t, const DmFanout& value) {
  std::vector<std::string> texts;
  texts.reserve(6 + value.devices.size());
  texts.emplace_back(t.send_target.user.view());
  texts.emplace_back(t.own_pn.user.view());
  if (t.own_lid) texts.emplace_back(t.own_lid->user.view());
  for (const Jid& d : value.devices) texts.emplace_back(d.user.view());
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::vector<std::uint64_t> keys;
  keys.reserve(texts.size() * 2);
  for (const auto& text : texts) {
    keys.push_back(DeviceTopology::key_hash(text));
    if (auto pn = co_await registry_->lid_pn().get_pn_for_lid(text)) keys.push_back(DeviceTopology::key_hash(*pn));
    if (auto lid = co_await registry_->lid_pn().get_lid_for_pn(text)) keys.push_back(DeviceTopology::key_hash(*lid));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  co_return keys;
}

Task<std::expected<SharedDmFanout, DynError>> DmDevices::resolve_dm_devices(DmTarget t) {
  if (t.refresh || !use_cache_) {
    auto r = co_await resolve_dm_devices_uncached(t);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::make_shared<const DmFanout>(dm_recipient_devices(std::move(r->first), t.own_pn, t.own_lid));
  }
  DeviceTopology& topology = registry_->topology();
  const std::uint64_t v0 = topology.version();
  // The await stays outside the condition: g++ 12 mis-resumes awaits inside one.
  std::optional<Entry> e = co_await cache_.get(t.send_target);
  if (e && same_own_address(e->own_pn, t.own_pn) && same_own_address(e->own_lid, t.own_lid)) {
    if (e->version == v0) co_return e->value;
    if (topology.unchanged_since(e->version, *e->keys)) {
      SharedDmFanout value = e->value;
      e->version = v0;
      co_await cache_.insert(t.send_target, std::move(*e));
      co_return value;
    }
  }
  auto r = co_await resolve_dm_devices_uncached(t);
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto value = std::make_shared<const DmFanout>(dm_recipient_devices(std::move(r->first), t.own_pn, t.own_lid));
  if (!r->second) co_return value;
  auto keys = std::make_shared<const std::vector<std::uint64_t>>(co_await key_hashes(t, *value));
  // Built outside the await: g++ 12 destroys a braced temporary inside one too early.
  Entry entry{t.own_lid, v0, std::move(keys), value, t.own_pn};
  co_await cache_.insert(t.send_target, std::move(entry));
  co_return value;
}

}  // namespace orvalis::devices
