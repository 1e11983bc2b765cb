#include "zadazi/store/device_topology.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "zadazi/crypto/siphash.h"

namespace zadazi::store {
namespace {

const crypto::SipKey& topology_hash_key() {
  static const crypto::SipKey key = crypto::random_sip_key();
  return key;
}

}  // namespace

void RecordCodec<DeviceListRecord>::encode(const DeviceListRecord& record, std::string& out) {
  out += "{\"user\":";
  json::append_string(out, record.user ? std::string_view(*record.user) : std::string_view());
  out += ",\"devices\":[";
  for (std::size_t i = 0; i < record.devices.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_device_info(out, record.devices[i]);
  }
  fmt::format_to(std::back_inserter(out), "],\"timestamp\":{},\"phash\":", record.timestamp);
  if (record.phash) {
    json::append_string(out, *record.phash);
  } else {
    out += "null";
  }
  if (record.raw_id) fmt::format_to(std::back_inserter(out), ",\"raw_id\":{}", *record.raw_id);
  out.push_back('}');
}

DeviceListRecord DeviceListRecord::from_stored(DeviceListRecordDe&& stored) {
  DeviceListRecord record;
  record.user = std::make_shared<const std::string>(std::move(stored.user));
  record.devices = std::move(stored.devices);
  record.devices.shrink_to_fit();
  record.timestamp = stored.timestamp;
  record.phash = std::move(stored.phash);
  if (record.phash) record.phash->shrink_to_fit();
  record.raw_id = stored.raw_id;
  return record;
}

json::Result<DeviceListRecord> RecordCodec<DeviceListRecord>::decode(std::string_view text) {
  DeviceListRecordDe record;
  const RecordField fields[] = {
      {"user", true,
       [&record](json::Reader& in) -> json::Result<void> {
         auto v = read_string(in);
         if (!v) return std::unexpected(v.error());
         record.user = std::move(*v);
         return {};
       }},
      {"devices", true,
       [&record](json::Reader& in) -> json::Result<void> {
         record.devices.clear();
         return read_sequence(in, [&record](std::size_t, json::Reader& e) -> json::Result<void> {
           auto d = read_device_info(e);
           if (!d) return std::unexpected(d.error());
           record.devices.push_back(*d);
           return {};
         });
       }},
      {"timestamp", true,
       [&record](json::Reader& in) -> json::Result<void> {
         auto v = read_i64(in);
         if (!v) return std::unexpected(v.error());
         record.timestamp = *v;
         return {};
       }},
      {"phash", false,
       [&record](json::Reader& in) -> json::Result<void> {
         auto v = read_optional_string(in);
         if (!v) return std::unexpected(v.error());
         record.phash = std::move(*v);
         return {};
       }},
      {"raw_id", false, [&record](json::Reader& in) { return read_optional_u32(in, record.raw_id); }},
  };
  auto ok =
      read_whole(text, [&fields](json::Reader& in) { return read_record(in, "struct DeviceListRecordDe", 4, fields); });
  if (!ok) return std::unexpected(ok.error());
  return DeviceListRecord::from_stored(std::move(record));
}

std::uint64_t topology_key_hash(std::string_view user) noexcept {
  return crypto::siphash13_text(topology_hash_key(), user);
}

std::vector<std::uint64_t> topology_key_hashes(std::span<const std::string_view> users) {
  std::vector<std::uint64_t> out;
  out.reserve(users.size());
  for (const auto u : users) out.push_back(topology_key_hash(u));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  out.shrink_to_fit();
  return out;
}

DeviceTopology::DeviceTopology(runtime::Runtime& runtime, PortableCacheSettings<SharedDeviceList> settings,
                               std::shared_ptr<CacheStore> store)
    : cache_(runtime, std::move(settings), std::move(store), std::string(kDeviceListNamespace)) {}

runtime::Task<void> DeviceTopology::invalidate_device_list(std::string user) {
  // A failed delete is already logged; the change is recorded all the same.
  (void)co_await cache_.invalidate(user);
  const std::string_view users[] = {user};
  record_change(users);
}

void DeviceTopology::record_change(std::span<const std::string_view> users) {
  std::vector<std::uint64_t> hashes = topology_key_hashes(users);
  std::lock_guard lock(journal_mutex_);
  const std::uint64_t next = version_.load(std::memory_order_relaxed) + 1;
  if (!hashes.empty()) {
    total_keys_ += hashes.size();
    entries_.push_back(Entry{next, std::move(hashes)});
  }
  while (total_keys_ > kTopologyJournalKeys && !entries_.empty()) {
    total_keys_ -= entries_.front().hashes.size();
    floor_ = entries_.front().version;
    entries_.pop_front();
  }
  version_.store(next, std::memory_order_release);
}

bool DeviceTopology::changed_since(std::uint64_t version, std::span<const std::uint64_t> sorted_hashes) {
  std::lock_guard lock(journal_mutex_);
  if (version < floor_) return true;
  for (auto it = entries_.rbegin(); it != entries_.rend() && it->version > version; ++it) {
    // Both lists are ascending: one merge pass.
    auto a = it->hashes.begin();
    auto b = sorted_hashes.begin();
    while (a != it->hashes.end() && b != sorted_hashes.end()) {
      if (*a == *b) return true;
      if (*a < *b) {
        ++a;
      } else {
        ++b;
      }
    }
  }
  return false;
}

DeviceTopology::JournalView DeviceTopology::journal_view() {
  std::lock_guard lock(journal_mutex_);
  return {entries_.size(), total_keys_, floor_, entries_.empty() ? 0 : entries_.front().version};
}

}  // namespace zadazi::store
