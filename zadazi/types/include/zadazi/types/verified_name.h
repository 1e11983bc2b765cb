// A business account's verified name, read from a `verified_name` node: its attributes first, and what
// they lack from the certificate the node carries. Never fails: what cannot be read stays absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zadazi/binary/node.h"

namespace zadazi::types {

struct VerifiedName {
  std::optional<std::string> name;
  std::optional<std::string> serial;
  std::optional<std::string> issuer;
  std::optional<std::vector<std::uint8_t>> certificate;  // the node's bytes, unchanged

  friend bool operator==(const VerifiedName&, const VerifiedName&) = default;
};

[[nodiscard]] VerifiedName parse_verified_name(const binary::Node& node);
[[nodiscard]] VerifiedName parse_verified_name(const binary::NodeRef& node);

}  // namespace zadazi::types
