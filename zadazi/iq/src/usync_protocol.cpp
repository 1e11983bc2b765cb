#include "zadazi/iq/usync_protocol.h"

namespace zadazi::iq {

std::string_view wire_name(UsyncProtocol p) noexcept {
  switch (p) {
    case UsyncProtocol::Feature:
      return "feature";
    case UsyncProtocol::Devices:
      return "devices";
    case UsyncProtocol::Contact:
      return "contact";
    case UsyncProtocol::Picture:
      return "picture";
    case UsyncProtocol::Status:
      return "status";
    case UsyncProtocol::Business:
      return "business";
    case UsyncProtocol::DisappearingMode:
      return "disappearing_mode";
    case UsyncProtocol::Lid:
      return "lid";
    case UsyncProtocol::Bot:
      return "bot";
    case UsyncProtocol::Username:
      return "username";
    case UsyncProtocol::TextStatus:
      return "text_status";
  }
  return "unknown";
}

}  // namespace zadazi::iq
