// The children of an outgoing <message> that come from the message itself or from the caller: the "biz"
// child of business interactive content, the derived "meta"/"bot"/"biz" children placed before the
// caller's own, and the refusal of caller children whose tags the send writes itself. All checks fail
// before anything is encrypted or sent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"

namespace message_schema {
struct Message;
}

namespace orvalis::send {

// The business-interactive child for the message's innermost interactive content, or none.
// `now_seconds`: the current Unix time.
[[nodiscard]] std::optional<zadazi::binary::Node> build_biz_node(const message_schema::Message& message,
                                                                 std::uint64_t now_seconds);

// meta, the "bot" marker (named business flows outside groups), biz, then the caller's nodes; a caller
// node that clashes with a derived one is refused.
[[nodiscard]] std::expected<std::vector<zadazi::binary::Node>, zadazi::base::DynError> assemble_derived_children(
    const zadazi::binary::Jid& recipient, std::optional<zadazi::binary::Node> meta,
    std::optional<zadazi::binary::Node> biz, std::vector<zadazi::binary::Node> extra);

// "enc", "plaintext", "participants" and "device-identity" belong to the send itself.
[[nodiscard]] std::expected<void, zadazi::base::DynError> check_reserved_extra_children(
    std::span<const zadazi::binary::Node> extra);

}  // namespace orvalis::send
