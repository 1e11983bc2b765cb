#include "zadazi/iq/reply_failures.h"

#include "zadazi/iq/timestamp_parse_error.h"

namespace zadazi::iq {

// Cold paths: formatted only when a reply is refused.

base::DynError block_list_entry_without_jid() { return base::make_error("missing required attribute 'jid'"); }

base::DynError invalid_group_jid(const binary::JidError& error) {
  return base::make_error("invalid group jid: {}", error.message());
}

base::DynError invalid_token_timestamp(std::string_view text, binary::IntErrorKind why) {
  return base::make_error(TimestampParseError{std::string(text), why}.message());
}

base::DynError usync_missing_attribute(std::string_view tag, std::string_view attribute) {
  return base::make_error("<{}> is missing required '{}' attribute", tag, attribute);
}

base::DynError usync_missing_child(std::string_view tag, std::string_view child) {
  return base::make_error("<{}> is missing required <{}> child", tag, child);
}

base::DynError key_index_timestamp_out_of_range(std::uint64_t value) {
  return base::make_error("key-index-list 'ts' value {} exceeds i64::MAX", value);
}

base::DynError device_key_index_out_of_range(std::uint64_t value) {
  return base::make_error("device 'key-index' value {} exceeds u32::MAX", value);
}

}  // namespace zadazi::iq
