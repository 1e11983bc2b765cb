// The reporting token of an outgoing message: a 16-byte HMAC over a fixed selection of the message's
// protobuf fields (the service's allowed-field tree), keyed from the message secret, and the "reporting"
// child that carries it. A message without a usable secret gets a fresh one, returned with the token.
#pragma once

#include <array>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/node.h"
#include "zadazi/crypto/secret.h"

namespace message_schema {
struct Message;
}

namespace zadazi::messages {

struct ReportingToken {
  crypto::Secret32 secret;  // the one used: the message's own, or a new random one
  std::array<std::uint8_t, 16> token{};
  std::uint32_t version = 2;
};

// One allowed field: kept whole, filtered as a sub-message by `nested`, or (`is_message`) filtered as a
// whole Message with the top-level rules again.
struct ReportingFieldRule {
  std::int32_t number = 0;
  std::span<const ReportingFieldRule> nested;
  bool is_message = false;
};
[[nodiscard]] std::span<const ReportingFieldRule> top_level_reporting_rules() noexcept;

// One kept field: its number and its encoding (a range of the input, or re-encoded when filtered).
struct ReportableField {
  std::uint32_t number = 0;
  std::span<const std::uint8_t> raw;
  std::vector<std::uint8_t> owned;
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return owned.empty() ? raw : owned; }
};
using ReportableFields = boost::container::small_vector<ReportableField, 4>;

// A standard base-128 varint of at most 10 bytes: (value, length).
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::size_t>> read_varint(std::span<const std::uint8_t> bytes);
// The listed fields in field-number order (equal numbers in input order); none on failure or when nothing
// is kept.
[[nodiscard]] std::optional<ReportableFields> collect_reportable_fields(std::span<const std::uint8_t> encoded,
                                                                        std::span<const ReportingFieldRule> rules);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> filter_reportable_message(
    std::span<const std::uint8_t> encoded, std::span<const ReportingFieldRule> rules);
[[nodiscard]] std::expected<crypto::Secret32, base::DynError> reporting_key(crypto::ByteView secret,
                                                                            crypto::ByteView info);

// None for reactions, poll votes, pins and encrypted reactions (46, 50, 51, 56) and for messages without
// a listed field.
[[nodiscard]] std::expected<std::optional<ReportingToken>, base::DynError> compute_reporting_token(
    const message_schema::Message& message, std::span<const std::uint8_t> encoded, std::string_view message_id,
    std::string_view first_address, std::string_view second_address, std::optional<crypto::ByteView> existing_secret);
[[nodiscard]] std::expected<std::optional<ReportingToken>, base::DynError> reporting_token_for_message(
    const message_schema::Message& message, std::string_view message_id, std::string_view first_address,
    std::string_view second_address, std::optional<crypto::ByteView> existing_secret);

// <reporting><reporting_token v="2">16 bytes</reporting_token></reporting>
[[nodiscard]] binary::Node build_reporting_node(const ReportingToken& token);

}  // namespace zadazi::messages
