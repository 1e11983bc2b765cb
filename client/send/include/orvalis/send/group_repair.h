// The repair of a group send whose acknowledgement counted devices the send did not encrypt for: once the
// group's devices are fetched again, the devices of the members the send addressed that it missed get the
// message in one more stanza of pairwise copies. Wherever the state the send relied on may have moved on
// (the device lists or identity mappings of a user, a replaced connection), nothing is sent.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"

namespace orvalis::client {
class Client;
}

namespace orvalis::send {

class GroupRefreshRegistry;

// A position in a change journal; an absent one is never covered, so a plan holding one repairs nothing.
struct JournalVersion {
  bool present = false;
  std::uint64_t sequence = 0;
};

// What a group send leaves with its acknowledgement expectation for a later repair.
struct RepairPlan {
  JournalVersion registry_version;  // the device topology when the send resolved its devices
  JournalVersion lid_pn_version;    // the LID-PN mapping's journal at the same time
  std::shared_ptr<const std::vector<zadazi::binary::Jid>> sent_devices;
  std::uint64_t connection_generation = 0;
  std::optional<std::array<std::uint8_t, 32>> message_secret;
  bool lid_addressing = false;
};

inline constexpr std::int32_t kBackfillExpireConfigCode = 3234;  // web_e2e_backfill_expire_time, minutes

// The repair window from the property's text (none: its default of 5 minutes); below 1 minute, 300 s.
[[nodiscard]] std::chrono::nanoseconds repair_window(const std::optional<std::string>& minutes);

// The versions of both journals now, as a group send records them.
[[nodiscard]] RepairPlan current_repair_versions(client::Client& client);

// Whether the user (a user text) has neither its device list nor its identity mapping changed since the plan.
[[nodiscard]] zadazi::runtime::Task<bool> device_user_unchanged(const RepairPlan& plan, client::Client& client,
                                                                std::string user);

// Success also when it decided not to repair; the caller logs an error.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> repair_group_send(
    std::shared_ptr<const RepairPlan> plan, client::Client& client, std::shared_ptr<GroupRefreshRegistry> registry,
    zadazi::binary::Jid group, std::string message_id, std::uint64_t generation);

}  // namespace orvalis::send
