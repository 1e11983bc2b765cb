// What the media transfer is told about the source of one transfer: its address, a value and whether it
// is the alternate source kind.
#pragma once

#include <cstdint>

#include "zadazi/binary/jid.h"

namespace orvalis::media {

struct MediaTransferDescriptor {
  zadazi::binary::Jid jid;
  std::uint32_t value = 0;
  bool alternate = false;

  [[nodiscard]] static MediaTransferDescriptor create(const zadazi::binary::Jid& jid, std::uint32_t value) {
    return {jid, value, false};
  }
  // Used for the alternate source kind.
  [[nodiscard]] static MediaTransferDescriptor create_alternate(const zadazi::binary::Jid& jid, std::uint32_t value) {
    return {jid, value, true};
  }
};

}  // namespace orvalis::media
