// The stored JSON form of a group's routing record, the group cache that holds it (in memory or in the
// outside cache store, namespace "group"), and the send path's step that turns a group's participants into the
// users whose devices are queried: a LID participant the group disclosed a phone number for is queried by
// that phone number.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/group_routing/routing_info.h"
#include "zadazi/store/typed_cache.h"

namespace zadazi::store {

using group_routing::GroupRoutingInfo;

// The community flag is written only when set: the record in memory holds no "unknown" state, and a missing
// field reads as not set. A LID key given twice in the table is refused, like every repeated key.
template <>
struct RecordCodec<GroupRoutingInfo> {
  static void encode(const GroupRoutingInfo& info, std::string& out);
  [[nodiscard]] static json::Result<GroupRoutingInfo> decode(std::string_view text);
};

using SharedGroupRoutingInfo = std::shared_ptr<const GroupRoutingInfo>;
using GroupCache = TypedCache<binary::Jid, GroupRoutingInfo, binary::JidHash, binary::JidEqual>;

inline constexpr std::string_view kGroupNamespace = "group";

// The group cache as the client builds it on first use: in the store with the settings' time-to-live when a
// store is given, else in memory with the settings' capacity and time-to-live and no time-to-idle.
[[nodiscard]] std::unique_ptr<GroupCache> make_group_cache(runtime::Runtime& runtime,
                                                           PortableCacheSettings<SharedGroupRoutingInfo> settings,
                                                           std::shared_ptr<CacheStore> store);

// One device-less address per participant, in order: a LID participant found in the group's table becomes
// the table's phone-number user.
[[nodiscard]] std::vector<binary::Jid> device_query_jids(std::span<const binary::Jid> participants,
                                                         const GroupRoutingInfo& info);
// Whether some address of the list has exactly this user text.
[[nodiscard]] bool jids_contain_user(std::span<const binary::Jid> jids, std::string_view user) noexcept;

}  // namespace zadazi::store
