// The failures that the audio stream layer reports, as the framework reads them: each kind's text (which
// reaches the user), whether the cause may pass by itself, and whether a running stream that reports it
// has to be opened again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::audio {

enum class StreamErrorKind : std::uint8_t {
  Busy,
  RouteChanged,
  DeviceGone,
  HostMissing,
  InvalidArgument,
  AccessDenied,
  NoRealtime,
  OutOfResources,
  ConfigInvalidated,
  ConfigUnsupported,
  OperationUnsupported,
  UnderOrOverrun,
  Unclassified,
  Other,
};

// One failure of the stream layer: its kind and, when the layer gave one, its own message.
struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Other;
  std::optional<std::string> message;
};

[[nodiscard]] std::string_view kind_text(StreamErrorKind kind) noexcept;
[[nodiscard]] bool is_transient(StreamErrorKind kind) noexcept;
// True for the kinds that call for a new stream; the others (a rerouted stream, no real-time scheduling, an
// underrun) leave a running stream as it is.
[[nodiscard]] bool needs_reopen(StreamErrorKind kind) noexcept;
// The error's own message when it has one, else its kind's text.
[[nodiscard]] std::string_view message_of(const StreamError& error) noexcept;

}  // namespace tandrel::audio
