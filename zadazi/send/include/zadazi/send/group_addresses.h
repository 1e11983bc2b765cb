// The addresses a group message is encrypted for when the caller resolved them beforehand: each target
// device is looked up (address equality) in the caller's map. A device the map lacks fails the whole
// translation; a partial list is never used.
#pragma once

#include <expected>
#include <span>
#include <unordered_map>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"

namespace zadazi::send {

using PreResolvedAddresses = std::unordered_map<binary::Jid, binary::Jid, binary::JidHash, binary::JidEqual>;

// The mapped address of every device, in the devices' order; "a pre-resolved group encryption address is
// missing" when one has none. An empty device list never consults the map.
[[nodiscard]] std::expected<std::vector<binary::Jid>, base::DynError> resolve_group_encryption_addresses(
    std::span<const binary::Jid> devices, const PreResolvedAddresses& resolved);

}  // namespace zadazi::send
