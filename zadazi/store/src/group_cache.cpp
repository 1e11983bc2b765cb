#include "zadazi/store/group_cache.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "zadazi/store/cache_record.h"

namespace zadazi::store {
namespace {

constexpr std::string_view kSendTarget = "zadazi::send::group";
constexpr std::string_view kCacheTarget = "zadazi::store::group_cache";

}  // namespace

void RecordCodec<GroupRoutingInfo>::encode(const GroupRoutingInfo& info, std::string& out) {
  out += "{\"participants\":[";
  for (std::size_t i = 0; i < info.participants.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_jid_record(out, info.participants[i]);
  }
  out += info.addressing_mode == group_routing::AddressingMode::Lid ? "],\"addressing_mode\":\"lid\""
                                                                    : "],\"addressing_mode\":\"pn\"";
  if (info.is_community_announce) out += ",\"is_community_announce\":true";
  out += ",\"lid_to_pn_map\":{";
  // The table is kept sorted by LID user text, so the keys come out in ascending byte order.
  for (std::size_t i = 0; i < info.lid_to_pn_map.entries.size(); ++i) {
    const auto& pair = info.lid_to_pn_map.entries[i];
    if (i != 0) out.push_back(',');
    json::append_string(out, pair.lid.view());
    out.push_back(':');
    write_jid_record(out, pair.pn);
  }
  out += "}}";
}

json::Result<GroupRoutingInfo> RecordCodec<GroupRoutingInfo>::decode(std::string_view text) {
  GroupRoutingInfo info;
  std::vector<group_routing::LidPnPair> pairs;
  const RecordField fields[] = {
      {"participants", true,
       [&info](json::Reader& in) -> json::Result<void> {
         info.participants.clear();
         return read_sequence(in, [&info](std::size_t, json::Reader& e) -> json::Result<void> {
           auto j = read_jid_record(e);
           if (!j) return std::unexpected(j.error());
           info.participants.push_back(std::move(*j));
           return {};
         });
       }},
      {"addressing_mode", true,
       [&info](json::Reader& in) -> json::Result<void> {
         const std::size_t at = in.offset();
         auto v = read_string(in, kExpectWireEnum);
         if (!v) return std::unexpected(v.error());
         if (*v == "pn") {
           info.addressing_mode = group_routing::AddressingMode::Pn;
         } else if (*v == "lid") {
           info.addressing_mode = group_routing::AddressingMode::Lid;
         } else {
           return std::unexpected(
               json::Error(json::ErrorKind::Invalid, at, fmt::format("unknown AddressingMode: {}", *v)));
         }
         return {};
       }},
      {"is_community_announce", false,
       [&info](json::Reader& in) -> json::Result<void> {
         std::optional<bool> flag;
         if (auto ok = read_optional_bool(in, flag); !ok) return ok;
         info.is_community_announce = flag.value_or(false);
         return {};
       }},
      {"lid_to_pn_map", false,
       [&pairs](json::Reader& in) -> json::Result<void> {
         pairs.clear();
         // The reader refuses a key given twice, so no entry silently replaces another.
         return read_map(in, [&pairs](std::string_view lid, json::Reader& v) -> json::Result<void> {
           auto pn = read_jid_record(v);
           if (!pn) return std::unexpected(pn.error());
           pairs.push_back({base::SmallString(lid), std::move(*pn)});
           return {};
         });
       }},
  };
  auto ok =
      read_whole(text, [&fields](json::Reader& in) { return read_record(in, "struct GroupRoutingInfoDe", 2, fields); });
  if (!ok) return std::unexpected(ok.error());
  info.replace_lid_pn_map(std::move(pairs));
  return info;
}

std::unique_ptr<GroupCache> make_group_cache(runtime::Runtime& runtime,
                                             PortableCacheSettings<SharedGroupRoutingInfo> settings,
                                             std::shared_ptr<CacheStore> store) {
  platform::log::debug(kCacheTarget, "Initializing Group Cache for the first time.");
  settings.time_to_idle.reset();
  return std::make_unique<GroupCache>(runtime, std::move(settings), std::move(store), std::string(kGroupNamespace));
}

std::vector<binary::Jid> device_query_jids(std::span<const binary::Jid> participants, const GroupRoutingInfo& info) {
  std::vector<binary::Jid> out;
  out.reserve(participants.size());
  for (const auto& participant : participants) {
    binary::Jid bare = participant.to_non_ad();
    if (bare.server == binary::JidServer::Lid) {
      if (const binary::Jid* pn = info.pn_for_lid(bare.user.view())) {
        binary::Jid by_pn = pn->to_non_ad();
        if (platform::log::level_admitted(platform::log::Level::Debug)) {
          platform::log::debug(kSendTarget, "Using phone number {} for LID {} device query",
                               binary::redacted_jid(by_pn.parts()), binary::redacted_jid(bare.parts()));
        }
        out.push_back(std::move(by_pn));
        continue;
      }
    }
    out.push_back(std::move(bare));
  }
  return out;
}

bool jids_contain_user(std::span<const binary::Jid> jids, std::string_view user) noexcept {
  for (const auto& j : jids) {
    if (j.user.view() == user) return true;
  }
  return false;
}

}  // namespace zadazi::store
