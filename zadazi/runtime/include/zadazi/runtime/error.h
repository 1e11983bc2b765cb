// Failures of the async kit. Each value has one fixed English message.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace zadazi::runtime {

enum class RuntimeError : std::uint8_t {
  Elapsed,            // a timeout race ran out of time first
  Cancelled,          // a token race saw its token cancelled first
  SenderDropped,      // a one-shot sender went away without sending ("canceled")
  ChannelClosed,      // the receiving side of a channel is gone or closed
  ChannelFull,        // try_send found no room
  BlockingFailed,     // a blocking job ended without handing back its value
  ThreadSpawnFailed,  // the operating system refused a new thread
};

[[nodiscard]] std::string_view message(RuntimeError e) noexcept;

inline std::ostream& operator<<(std::ostream& os, RuntimeError e) { return os << message(e); }

}  // namespace zadazi::runtime
