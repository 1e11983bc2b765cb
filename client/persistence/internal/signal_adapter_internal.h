// The adapter's failure value: the engine's backend error with a fixed label, the cause's text as source.
#pragma once

#include <string>

#include "zadazi/libsignal/protocol/error.h"

namespace orvalis::persistence::signal_adapter_internal {

[[nodiscard]] inline zadazi::libsignal::protocol::SignalProtocolError backend_failure(const char* label,
                                                                                      std::string cause) {
  return zadazi::libsignal::protocol::SignalProtocolError::backend_error(label, std::move(cause));
}

}  // namespace orvalis::persistence::signal_adapter_internal
