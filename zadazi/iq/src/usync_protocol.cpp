#include "zadazi/iq/usync_protocol.h"

namespace zadazi::iq {

std::string_view wire_name(UsyncProtocolKind p) noexcept {
  switch (p) {
    case UsyncProtocolKind::Feature:
      return "feature";
    case UsyncProtocolKind::Devices:
      return "devices";
    case UsyncProtocolKind::Contact:
      return "contact";
    case UsyncProtocolKind::Picture:
      return "picture";
    case UsyncProtocolKind::Status:
      return "status";
    case UsyncProtocolKind::Business:
      return "business";
    case UsyncProtocolKind::DisappearingMode:
      return "disappearing_mode";
    case UsyncProtocolKind::Lid:
      return "lid";
    case UsyncProtocolKind::Bot:
      return "bot";
    case UsyncProtocolKind::Username:
      return "username";
    case UsyncProtocolKind::TextStatus:
      return "text_status";
  }
  return "unknown";
}

}  // namespace zadazi::iq
