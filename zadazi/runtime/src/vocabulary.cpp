#include <zadazi/runtime/error.h>

namespace zadazi::runtime {

std::string_view message(RuntimeError e) noexcept {
  switch (e) {
    case RuntimeError::Elapsed:
      return "deadline has elapsed";
    case RuntimeError::Cancelled:
      return "operation was cancelled";
    case RuntimeError::SenderDropped:
      return "canceled";
    case RuntimeError::ChannelClosed:
      return "channel is closed";
    case RuntimeError::ChannelFull:
      return "channel is full";
    case RuntimeError::BlockingFailed:
      return "blocking task failed to complete (closure panic or runtime shutdown)";
    case RuntimeError::ThreadSpawnFailed:
      return "failed to spawn thread";
  }
  return "unknown runtime error";
}

}  // namespace zadazi::runtime
