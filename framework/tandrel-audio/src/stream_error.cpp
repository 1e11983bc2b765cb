#include "tandrel/audio/stream_error.h"

namespace tandrel::audio {

namespace {

struct KindRow {
  std::string_view text;
  bool transient;
  bool reopen;
};

// In the order of StreamErrorKind.
constexpr KindRow kKinds[] = {
    {"The requested device is temporarily busy. Another application or stream may be using it.", true, true},
    {"The audio route changed. The stream was automatically rerouted to a different device.", true, false},
    {"The requested audio device is not available. It may have been disconnected.", true, true},
    {"The requested audio host is not available. The subsystem or daemon may not be installed or running.", false,
     true},
    {"Invalid input or argument.", false, true},
    {"Permission denied. Grant the required access and retry.", false, true},
    {"Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or "
     "glitches under load.",
     true, false},
    {"An OS resource limit was reached. Freeing resources and retrying may succeed.", false, true},
    {"The stream configuration is no longer valid and must be rebuilt.", true, true},
    {"The requested stream configuration is not supported by the device.", false, true},
    {"The requested operation is not supported.", false, true},
    {"A buffer underrun or overrun occurred.", true, false},
    {"The audio backend returned an unclassified error.", true, true},
    {"An error occurred.", true, true},
};

const KindRow& row(StreamErrorKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kKinds) ? kKinds[i] : kKinds[std::size(kKinds) - 1];
}

}  // namespace

std::string_view kind_text(StreamErrorKind kind) noexcept { return row(kind).text; }
bool is_transient(StreamErrorKind kind) noexcept { return row(kind).transient; }
bool needs_reopen(StreamErrorKind kind) noexcept { return row(kind).reopen; }

std::string_view message_of(const StreamError& error) noexcept {
  return error.message ? std::string_view(*error.message) : kind_text(error.kind);
}

}  // namespace tandrel::audio
