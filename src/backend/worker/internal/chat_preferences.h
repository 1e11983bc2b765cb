// Pins, locks and mutes of a chat told to the phone as app-state mutations, after the worker changed the
// chat locally: fire and forget. Nothing is started without a client or for a key that is not an address; a
// failure is one warn record, the local change stays, and a later event from the phone may overwrite it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::backend::worker {

struct Worker;

void sync_chat_pin(Worker& w, const std::string& chat, bool pinned);
void sync_chat_lock(Worker& w, const std::string& chat, bool locked);
// None unmutes; 0 or less mutes with no end; otherwise the end in seconds since the Unix epoch.
void sync_chat_mute(Worker& w, const std::string& chat, std::optional<std::int64_t> muted_until);

}  // namespace velmora::backend::worker
