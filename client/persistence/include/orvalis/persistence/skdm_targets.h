// Which devices of a group still need the account's sender key before a group message is encrypted. The
// group's resolved devices and the final answer are memoised: the devices while the group record object is
// the same and no involved user's device list changed (the topology journal says so), the answer while the
// device list object, the sender-key map object and the map's change count are the same. The steady state of
// a group is answered from the two caches with pointer and counter comparisons only.
#pragma once

#include <orvalis/store/protocol_backend.h>
#include <zadazi/runtime/runtime.h>
#include <zadazi/store/device_topology.h>
#include <zadazi/store/group_cache.h>
#include <zadazi/store/portable_cache.h>
#include <zadazi/store/sender_key_device_cache.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zadazi/binary/jid.h"

namespace orvalis::persistence {

inline constexpr std::string_view kSendLogTarget = "orvalis::send";

using SharedDevices = std::shared_ptr<const std::vector<zadazi::binary::Jid>>;

struct GroupDeviceEntry {
  std::weak_ptr<const zadazi::store::GroupRoutingInfo> group;
  std::shared_ptr<const std::vector<std::uint64_t>> key_hashes;  // ascending, no duplicates
  SharedDevices devices;
  std::uint64_t version = 0;  // the topology version read before the devices were resolved
};

struct SkdmDecision {
  zadazi::binary::Jid sender;
  std::weak_ptr<const std::vector<zadazi::binary::Jid>> devices;
  std::weak_ptr<const zadazi::store::SenderKeyDeviceMap> map;
  std::uint64_t change_count = 0;
  std::vector<zadazi::binary::Jid> targets;

  enum class Verdict : std::uint8_t { Accepted, OtherDevices, OtherMap, MapChanged, OtherSender };
  [[nodiscard]] Verdict check(const SharedDevices& current, const zadazi::store::SharedDeviceMap& map_now,
                              const zadazi::binary::Jid& sender_now) const;
};

using GroupDeviceCache = zadazi::store::PortableCache<zadazi::binary::Jid, std::shared_ptr<const GroupDeviceEntry>,
                                                      zadazi::binary::JidHash, zadazi::binary::JidEqual>;
using SkdmDecisionCache = zadazi::store::PortableCache<zadazi::binary::Jid, std::shared_ptr<const SkdmDecision>,
                                                       zadazi::binary::JidHash, zadazi::binary::JidEqual>;

// Every device except device 99, the hosted servers, the sender itself and those that hold the key.
[[nodiscard]] std::vector<zadazi::binary::Jid> skdm_targets(std::span<const zadazi::binary::Jid> devices,
                                                            const zadazi::store::SenderKeyDeviceMap& map,
                                                            const zadazi::binary::Jid& sender);
// True when every address belongs to one of the two users (an absent one matches nothing).
[[nodiscard]] bool jids_all_match_user(std::span<const zadazi::binary::Jid> jids, std::optional<std::string_view> pn,
                                       std::optional<std::string_view> lid);
// Both identities of every participant, the sender and every device owner; ascending, no duplicates.
[[nodiscard]] std::vector<std::uint64_t> group_device_key_hashes(const zadazi::store::GroupRoutingInfo& group,
                                                                 const zadazi::binary::Jid& sender,
                                                                 std::span<const zadazi::binary::Jid> devices);

struct ParticipantDevices {
  SharedDevices devices;
  bool cacheable = true;
};

// What the resolver needs of the client.
struct SkdmServices {
  // The devices of the group's participants as seen from `sender`, or a failure text.
  std::function<zadazi::runtime::Task<std::expected<ParticipantDevices, std::string>>(
      const zadazi::store::GroupRoutingInfo&, const zadazi::binary::Jid& sender)>
      resolve_participant_devices;
  // The account's own phone-number and LID users.
  using OwnUsers = std::function<std::pair<std::optional<std::string>, std::optional<std::string>>()>;
  OwnUsers own_users;
};

struct SkdmCounters {
  std::atomic<std::uint64_t> device_hits{0};
  std::atomic<std::uint64_t> device_revalidations{0};
  std::atomic<std::uint64_t> device_misses{0};  // absent, another record, or stale
  std::atomic<std::uint64_t> resolution_failures{0};
  std::atomic<std::uint64_t> decision_hits{0};
  std::atomic<std::uint64_t> decision_rejections{0};
  std::atomic<std::uint64_t> decisions_not_cacheable{0};
};

using SkdmAnswer = std::pair<SharedDevices, std::vector<zadazi::binary::Jid>>;

class SkdmTargetResolver {
 public:
  struct Settings {
    bool caching = true;
    zadazi::store::PortableCacheSettings<std::shared_ptr<const GroupDeviceEntry>> devices;
    zadazi::store::PortableCacheSettings<std::shared_ptr<const SkdmDecision>> decisions;
  };

  // The topology and the sender-key device cache are the client's and must outlive the resolver; `store`
  // holds the groups' sender-key tracking rows (none: every load fails).
  SkdmTargetResolver(zadazi::runtime::Runtime& runtime, zadazi::store::DeviceTopology& topology,
                     zadazi::store::SenderKeyDeviceCache& sender_keys,
                     std::shared_ptr<const store::ProtocolBackend> store, SkdmServices services, Settings settings);

  // The group's devices and those that need the distribution message; none when resolution failed.
  [[nodiscard]] zadazi::runtime::Task<std::optional<SkdmAnswer>> resolve_skdm_targets(
      const zadazi::binary::Jid& group, const std::string& group_text,
      std::shared_ptr<const zadazi::store::GroupRoutingInfo> info, const zadazi::binary::Jid& sender);

  [[nodiscard]] const SkdmCounters& counters() const noexcept { return counters_; }

 private:
  zadazi::runtime::Task<std::optional<SharedDevices>> devices_for(
      const zadazi::binary::Jid& group, const std::shared_ptr<const zadazi::store::GroupRoutingInfo>& info,
      const zadazi::binary::Jid& sender);

  zadazi::store::DeviceTopology& topology_;
  zadazi::store::SenderKeyDeviceCache& sender_keys_;
  std::shared_ptr<const store::ProtocolBackend> store_;
  SkdmServices services_;
  bool caching_;
  GroupDeviceCache devices_;
  SkdmDecisionCache decisions_;
  SkdmCounters counters_;
};

}  // namespace orvalis::persistence
