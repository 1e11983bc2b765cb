#include "zadazi/messages/call_devices.h"

namespace zadazi::messages {

CallDevicePairs connected_call_devices(std::span<const CallParticipant> participants, const binary::Jid& excluded,
                                       const CallDeviceFilter& filter) {
  CallDevicePairs out;
  for (const auto& p : participants) {
    if (p.state != "connected") continue;
    for (const auto& d : p.devices)
      if (d.present && !filter.skip(d.device, excluded)) out.emplace_back(p.participant, d.device);
  }
  return out;
}

}  // namespace zadazi::messages
