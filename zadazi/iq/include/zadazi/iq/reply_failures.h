// The failure texts of the readers of info/query replies, each made in one place. Numbers and tags are
// written as received; nothing else of a reply is.
#pragma once

#include <cstdint>
#include <string_view>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"

namespace zadazi::iq {

// A block-list entry without its "jid" attribute: "missing required attribute 'jid'".
[[nodiscard]] base::DynError block_list_entry_without_jid();
// "invalid group jid: {}" (the address error's message).
[[nodiscard]] base::DynError invalid_group_jid(const binary::JidError& error);
// The trusted-contact token reply: "invalid timestamp '{}': {}" (the attribute text, the parse failure).
[[nodiscard]] base::DynError invalid_token_timestamp(std::string_view text, binary::IntErrorKind why);
// User-sync replies: "<{}> is missing required '{}' attribute" and "<{}> is missing required <{}> child".
[[nodiscard]] base::DynError usync_missing_attribute(std::string_view tag, std::string_view attribute);
[[nodiscard]] base::DynError usync_missing_child(std::string_view tag, std::string_view child);
// Device-list replies: "key-index-list 'ts' value {} exceeds i64::MAX" and
// "device 'key-index' value {} exceeds u32::MAX".
[[nodiscard]] base::DynError key_index_timestamp_out_of_range(std::uint64_t value);
[[nodiscard]] base::DynError device_key_index_out_of_range(std::uint64_t value);

}  // namespace zadazi::iq
