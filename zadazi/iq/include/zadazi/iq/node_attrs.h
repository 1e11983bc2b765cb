// Attribute readers shared by the request layer's reply parsers.
#pragma once

#include <optional>
#include <string_view>

#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"

namespace zadazi::iq {

// The attribute as an address (an address value, or text that parses as one); none when it is absent or
// does not read as an address.
[[nodiscard]] std::optional<binary::Jid> jid_attr(const binary::Node& node, std::string_view key);

}  // namespace zadazi::iq
