#include "zadazi/voip/roster_retention.h"

namespace zadazi::voip {

void retain_connected_devices(DeviceTable& table, std::span<const RosterParticipant> roster) {
  std::erase_if(table, [&](const auto& kv) {
    const binary::Jid& device = kv.first;
    for (const auto& p : roster) {
      if (!p.state || *p.state != "connected") continue;
      if (p.jid == device) return false;
      for (const auto& d : p.devices) {
        if (d.jid == device) return false;
      }
    }
    return true;
  });
}

}  // namespace zadazi::voip
