// What the send path's call signalling reads of the call registry: the devices of connected participants
// (the registry itself and its device filter belong to the call subsystem and are reached through the
// interface below), and the order of the keyed numbers the call engine collects.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zadazi/binary/jid.h"

namespace zadazi::messages {

struct CallParticipantDevice {
  binary::Jid device;
  bool present = false;
};

struct CallParticipant {
  binary::Jid participant;
  std::string state;  // "connected" and the registry's other states
  std::vector<CallParticipantDevice> devices;
};

// The registry's test of one participant device against the excluded address.
class CallDeviceFilter {
 public:
  virtual ~CallDeviceFilter() = default;
  [[nodiscard]] virtual bool skip(const binary::Jid& device, const binary::Jid& excluded) const = 0;
};

using CallDevicePairs = boost::container::small_vector<std::pair<binary::Jid, binary::Jid>, 4>;

// (participant, device) for each present device of each connected participant that the filter keeps,
// in the registry's order.
[[nodiscard]] CallDevicePairs connected_call_devices(std::span<const CallParticipant> participants,
                                                     const binary::Jid& excluded, const CallDeviceFilter& filter);

// A byte-string key with a number; collected lists are sorted by the number alone.
struct KeyedNumber {
  std::vector<std::uint8_t> key;
  std::uint32_t number = 0;
};
[[nodiscard]] inline bool keyed_number_order(const KeyedNumber& a, const KeyedNumber& b) noexcept {
  return a.number < b.number;
}

}  // namespace zadazi::messages
