// The block list and privacy changes: reading the block list (bad items are skipped with a warning),
// blocking or unblocking one contact, changing one privacy category with an optional exception list, and
// the exception-list hash of the change's reply. Unknown words are kept as text so they can be written back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/info_query.h"
#include "zadazi/iq/privacy.h"

namespace zadazi::iq {

struct BlocklistEntry {
  binary::Jid jid;
  std::optional<std::uint64_t> t;
  friend bool operator==(const BlocklistEntry&, const BlocklistEntry&) = default;
};

enum class BlocklistAction : std::uint8_t { Block, Unblock };

struct BlocklistChange {
  binary::Jid jid;
  std::optional<binary::Jid> pn_jid;
  BlocklistAction action = BlocklistAction::Block;
};

// Fails with "expected <item>, got <{}>" or "missing required attribute 'jid'".
[[nodiscard]] std::expected<BlocklistEntry, std::string> parse_blocklist_item(const binary::Node& item);
// The <list> child's items, or the reply's own; never fails.
[[nodiscard]] std::vector<BlocklistEntry> parse_blocklist_response(const binary::Node& reply);
[[nodiscard]] binary::Node build_blocklist_item_node(const BlocklistChange& change);
[[nodiscard]] InfoQuery build_blocklist_change_request(const BlocklistChange& change);
// The fetches: <iq xmlns="blocklist" type="get"/> and <iq xmlns="privacy" type="get"><privacy/></iq>.
[[nodiscard]] InfoQuery build_blocklist_request();
[[nodiscard]] InfoQuery build_privacy_settings_request();

enum class PrivacyValueName : std::uint8_t {
  All,
  Contacts,
  None,
  ContactBlacklist,
  MatchLastSeen,
  Known,
  Off,
  OnStandard
};
using PrivacyValue = std::variant<PrivacyValueName, std::string>;
[[nodiscard]] PrivacyValue privacy_value_from_wire(std::string_view text);
[[nodiscard]] std::string_view privacy_value_wire_text(const PrivacyValue& value) noexcept;
[[nodiscard]] std::string_view privacy_category_wire_text(const PrivacyCategory& category) noexcept;

enum class PrivacyUserAction : std::uint8_t { Add, Remove };

struct PrivacyUserChange {
  binary::Jid jid;
  std::optional<binary::Jid> pn_jid;
  PrivacyUserAction action = PrivacyUserAction::Add;
};

struct PrivacySettingChange {
  PrivacyCategory category;
  PrivacyValue value;
  std::optional<std::string> dhash;      // absent: no exception list is sent
  std::vector<PrivacyUserChange> users;  // sent only with a dhash
};

[[nodiscard]] InfoQuery build_privacy_setting_request(const PrivacySettingChange& change);
[[nodiscard]] std::optional<std::string> parse_privacy_setting_dhash(const binary::Node& reply);

}  // namespace zadazi::iq
