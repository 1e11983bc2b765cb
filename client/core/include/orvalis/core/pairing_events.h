// What linking tells the application: the paired account, or why pairing failed.
#pragma once

#include <optional>
#include <string>

#include "zadazi/binary/jid.h"

namespace orvalis::client {

struct PairSuccessEvent {
  zadazi::binary::Jid pn;
  std::optional<zadazi::binary::Jid> lid;
  std::optional<std::string> business_name;
  std::optional<std::string> platform;
  friend bool operator==(const PairSuccessEvent&, const PairSuccessEvent&) = default;
};
struct PairErrorEvent {
  std::optional<zadazi::binary::Jid> pn;
  std::optional<zadazi::binary::Jid> lid;
  std::optional<std::string> business_name;
  std::optional<std::string> platform;
  std::string error;
  friend bool operator==(const PairErrorEvent&, const PairErrorEvent&) = default;
};

}  // namespace orvalis::client
