#include "zadazi/store/lid_pn_cache.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <vector>

#include "zadazi/crypto/md5.h"

namespace zadazi::store {
namespace {

constexpr std::array<std::string_view, 11> kSourceNames = {"usync",
                                                           "peer_pn_message",
                                                           "peer_lid_message",
                                                           "recipient_latest_lid",
                                                           "migration_sync_latest",
                                                           "migration_sync_old",
                                                           "blocklist_active",
                                                           "blocklist_inactive",
                                                           "pairing",
                                                           "device_notification",
                                                           "other"};

template <typename V>
PortableCacheSettings<V> in_memory(const LidPnCacheSettings& s) {
  PortableCacheSettings<V> out;
  out.max_capacity = s.capacity;
  out.time_to_idle = s.duration;
  return out;
}

json::Result<void> read_text(json::Reader& in, std::string& out) {
  auto v = read_string(in);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

}  // namespace

std::string_view learning_source_name(LearningSource source) noexcept {
  const auto i = static_cast<std::size_t>(source);
  return i < kSourceNames.size() ? kSourceNames[i] : std::string_view("other");
}

std::optional<LearningSource> learning_source_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kSourceNames.size(); ++i) {
    if (kSourceNames[i] == name) return static_cast<LearningSource>(i);
  }
  return std::nullopt;
}

void RecordCodec<LidPnEntry>::encode(const LidPnEntry& entry, std::string& out) {
  out += "{\"lid\":";
  json::append_string(out, *entry.lid);
  out += ",\"phone_number\":";
  json::append_string(out, *entry.phone_number);
  fmt::format_to(std::back_inserter(out), ",\"created_at\":{},\"learning_source\":", entry.created_at);
  json::append_string(out, learning_source_name(entry.learning_source));
  out.push_back('}');
}

json::Result<LidPnEntry> RecordCodec<LidPnEntry>::decode(std::string_view text) {
  std::string lid;
  std::string phone_number;
  std::int64_t created_at = 0;
  LearningSource source = LearningSource::Other;
  const RecordField fields[] = {
      {"lid", true, [&lid](json::Reader& in) { return read_text(in, lid); }},
      {"phone_number", true, [&phone_number](json::Reader& in) { return read_text(in, phone_number); }},
      {"created_at", true,
       [&created_at](json::Reader& in) -> json::Result<void> {
         auto v = read_i64(in);
         if (!v) return std::unexpected(v.error());
         created_at = *v;
         return {};
       }},
      {"learning_source", true,
       [&source](json::Reader& in) -> json::Result<void> {
         const std::size_t at = in.offset();
         auto v = read_string(in, kExpectWireEnum);
         if (!v) return std::unexpected(v.error());
         auto known = learning_source_from_name(*v);
         if (!known) {
           return std::unexpected(
               json::Error(json::ErrorKind::Invalid, at, fmt::format("unknown LearningSource: {}", *v)));
         }
         source = *known;
         return {};
       }},
  };
  auto ok = read_whole(text, [&fields](json::Reader& in) { return read_record(in, "struct LidPnEntry", 4, fields); });
  if (!ok) return std::unexpected(ok.error());
  return LidPnEntry::make(lid, phone_number, created_at, source);
}

std::uint32_t contact_hash(std::string_view user) noexcept { return crypto::add_notification_key_number(user); }

LidPnCache::LidPnCache(runtime::Runtime& runtime, LidPnCacheSettings settings, std::shared_ptr<CacheStore> store)
    : persisted_marks_(runtime, in_memory<SharedText>(settings)),
      by_lid_(store ? EntryCache(store, std::string(kLidSideNamespace), settings.duration)
                    : EntryCache(runtime, in_memory<SharedLidPnEntry>(settings))),
      by_pn_(store ? EntryCache(store, std::string(kPnSideNamespace), settings.duration)
                   : EntryCache(runtime, in_memory<SharedLidPnEntry>(settings))),
      contact_hashes_(runtime, in_memory<SharedText>(settings)),
      unlinked_pn_to_lid_(runtime, in_memory<SharedText>(settings)) {
  // Only an unbounded, untimed memory cache keeps a usable journal: anything that can lose entries behind the
  // journal's back could make a reader believe stale data current.
  const bool exact = !store && settings.capacity == ~std::uint64_t{0} && !settings.duration;
  journal_ = ChangeJournal::create(exact ? 0 : kJournalExhausted);
}

runtime::Task<std::optional<std::string>> LidPnCache::get_lid_for_pn(std::string phone_number) {
  auto e = co_await by_pn_.get(phone_number);
  if (e) co_return *e->lid;
  co_return co_await unlinked_lid_for_pn(std::move(phone_number));
}

runtime::Task<void> LidPnCache::remember_unlinked_pair(SharedText phone_number, SharedText lid) {
  co_await unlinked_pn_to_lid_.insert(std::string(*phone_number), std::move(lid));
}

runtime::Task<std::optional<std::string>> LidPnCache::unlinked_lid_for_pn(std::string phone_number) {
  auto lid = co_await unlinked_pn_to_lid_.get(phone_number);
  if (!lid) co_return std::nullopt;
  co_return **lid;
}

runtime::Task<std::optional<std::string>> LidPnCache::get_pn_for_lid(std::string lid) {
  auto e = co_await by_lid_.get(lid);
  if (!e) co_return std::nullopt;
  co_return *e->phone_number;
}

runtime::Task<std::optional<LidPnEntry>> LidPnCache::get_entry_by_lid(std::string lid) {
  auto e = co_await by_lid_.get(lid);
  if (!e) co_return std::nullopt;
  co_return *e;
}

runtime::Task<std::optional<LidPnEntry>> LidPnCache::get_entry_by_pn(std::string phone_number) {
  auto e = co_await by_pn_.get(phone_number);
  if (!e) co_return std::nullopt;
  co_return *e;
}

runtime::Task<std::optional<std::string>> LidPnCache::lid_for_contact_hash(std::uint32_t hash) {
  auto lid = co_await contact_hashes_.get(hash);
  if (!lid) co_return std::nullopt;
  co_return **lid;
}

runtime::Task<bool> LidPnCache::is_marked_persisted(std::string phone_number, std::string lid) {
  auto mark = co_await persisted_marks_.get(phone_number);
  co_return mark&&** mark == lid;
}

runtime::Task<void> LidPnCache::mark_persisted(SharedText phone_number, SharedText lid) {
  co_await persisted_marks_.insert(std::string(*phone_number), std::move(lid));
}

runtime::Task<bool> LidPnCache::has_persisted_mapping(std::string phone_number, std::string lid) {
  if (!co_await is_marked_persisted(phone_number, lid)) co_return false;
  auto by_pn = co_await by_pn_.get(phone_number);
  if (!by_pn || *by_pn->lid != lid) co_return false;
  auto by_lid = co_await by_lid_.get(lid);
  co_return by_lid&& * by_lid->phone_number == phone_number;
}

runtime::Task<void> LidPnCache::drop_mark_if_names(const std::string& phone_number, const std::string& lid) {
  (void)co_await persisted_marks_.remove_if(phone_number, [&lid](const SharedText& mark) { return *mark == lid; });
}

void LidPnCache::capture(const SharedLidPnEntry& entry, bool lid_side) {
  std::lock_guard lock(capture_mutex_);
  // Tested again under the mutex: a write racing the take lands in the taken index or nowhere.
  if (capture_closed_.load()) return;
  if (!capture_) capture_.emplace();
  auto& map = lid_side ? capture_->by_lid : capture_->by_pn;
  map.insert_or_assign(lid_side ? *entry->lid : *entry->phone_number, entry);
}

std::optional<CaptureIndex> LidPnCache::take_capture() {
  capture_closed_.store(true);
  std::lock_guard lock(capture_mutex_);
  std::optional<CaptureIndex> out = std::move(capture_);
  capture_.reset();
  return out;
}

void LidPnCache::set_topology_link(std::shared_ptr<DeviceTopology> topology) {
  std::lock_guard lock(link_mutex_);
  if (!topology_link_) topology_link_ = std::move(topology);
}

std::shared_ptr<DeviceTopology> LidPnCache::topology() const {
  std::lock_guard lock(link_mutex_);
  return topology_link_;
}

runtime::Task<void> LidPnCache::put_mapping(LidPnEntry e, std::optional<WarmupHints> hints,
                                            const runtime::MutexGuard& guard) {
  (void)guard;
  const SharedLidPnEntry o = co_await by_pn_.get(*e.phone_number);
  const SharedLidPnEntry i = co_await by_lid_.get(*e.lid);

  const bool pn_open = !(o && hints && hints->pn_created_at && *hints->pn_created_at == o->created_at);
  const bool lid_open = !hints || !hints->lid_current;

  const LidPnEntry* c = &e;
  if (!lid_open && i && *i->phone_number == *e.phone_number && i->created_at >= e.created_at) {
    c = i.get();
  } else if (o && !pn_open && *o->lid == *e.lid && o->created_at >= e.created_at) {
    c = o.get();
  }

  bool write_pn = true;
  if (o) write_pn = o->created_at < c->created_at ? true : o->created_at == c->created_at ? pn_open : false;
  const bool lid_moved = lid_open && (!i || *i->phone_number != *c->phone_number);
  const bool pn_relinked = write_pn && (!o || *o->lid != *c->lid);

  if (pn_relinked) {
    co_await persisted_marks_.invalidate(*c->phone_number);
  } else if (lid_moved) {
    co_await drop_mark_if_names(*c->phone_number, *c->lid);
  }
  if (lid_moved && i) co_await drop_mark_if_names(*i->phone_number, *c->lid);

  // The warm-up journals all of its rows in one batch once it has applied them.
  std::optional<QueueTicket> ticket;
  if (!hints && (pn_relinked || lid_moved)) {
    std::vector<std::string_view> keys = {*c->lid, *c->phone_number};
    if (o) keys.push_back(*o->lid);
    if (i) keys.push_back(*i->phone_number);
    ticket.emplace(journal_->record_keys_with_ticket(keys));
  }

  if (lid_open || write_pn) {
    const auto a = std::make_shared<const LidPnEntry>(*c);
    const bool capture_on = !hints && !capture_closed_.load();
    if (lid_open) {
      if (capture_on) capture(a, true);
      co_await by_lid_.insert(*a->lid, a);
      co_await contact_hashes_.insert(contact_hash(*a->lid), a->lid);
    }
    if (write_pn) {
      // The phone number's own mapping supersedes a pair the warm-up could not link.
      co_await unlinked_pn_to_lid_.invalidate(*a->phone_number);
      co_await contact_hashes_.insert(contact_hash(*a->phone_number), a->lid);
      if (capture_on) capture(a, false);
      co_await by_pn_.insert(*a->phone_number, a);
    }
  }

  if (hints) {
    if (!lid_open && i) {
      co_await contact_hashes_.insert(contact_hash(*i->lid), i->lid);
      if (*i->phone_number != *c->phone_number) {
        const SharedLidPnEntry x = co_await by_pn_.get(*i->phone_number);
        co_await contact_hashes_.insert(contact_hash(*i->phone_number), x ? x->lid : i->lid);
      }
    }
    if (!write_pn && o) {
      co_await contact_hashes_.insert(contact_hash(*o->lid), o->lid);
      co_await contact_hashes_.insert(contact_hash(*o->phone_number), o->lid);
    }
  }

  if (!hints) {
    if (auto topo = topology()) {
      const std::string_view users[] = {*c->lid, *c->phone_number};
      topo->record_change(users);
    }
  }
  // The ticket of the journalled change closes here, after every write.
}

runtime::Task<void> LidPnCache::run_maintenance() {
  co_await by_lid_.run_maintenance();
  co_await by_pn_.run_maintenance();
  co_await persisted_marks_.run_maintenance();
  co_await contact_hashes_.run_maintenance();
  co_await unlinked_pn_to_lid_.run_maintenance();
}

}  // namespace zadazi::store
