#include "worker/internal/chat_preferences.h"

#include <platform/log/log.h>

#include "orvalis/client/client.h"
#include "orvalis/features/chat_actions.h"
#include "worker/internal/worker.h"
#include "zadazi/binary/jid.h"

namespace velmora::backend::worker {

namespace {

namespace rt = zadazi::runtime;
namespace bin = zadazi::binary;
using Client = orvalis::client::Client;

// The service's end of a mute without an end.
constexpr std::int64_t kServiceMutedForever = -1;

rt::Task<void> finish_preference_sync(rt::Task<std::expected<void, zadazi::base::DynError>> sync) {
  auto done = co_await std::move(sync);
  if (!done) platform::log::warn(kTarget, "could not synchronize a chat preference");
}

rt::Task<void> sync_pin_task(std::shared_ptr<Client> client, bin::Jid chat, bool pinned) {
  co_await finish_preference_sync(orvalis::features::pin_chat(*client, std::move(chat), pinned));
}
rt::Task<void> sync_lock_task(std::shared_ptr<Client> client, bin::Jid chat, bool locked) {
  co_await finish_preference_sync(orvalis::features::lock_chat(*client, std::move(chat), locked));
}

rt::Task<std::expected<void, zadazi::base::DynError>> push_mute(Client& client, bin::Jid chat,
                                                                std::optional<std::int64_t> muted_until) {
  std::optional<std::int64_t> end;
  if (muted_until) {
    end = *muted_until <= 0 ? kServiceMutedForever : *muted_until * 1000;
    // An end that has passed is refused before anything is sent.
    if (*end != kServiceMutedForever && *end <= client.wall_clock_ms())
      co_return std::unexpected(zadazi::base::make_error("the mute's end is not in the future"));
  }
  co_return co_await orvalis::features::mute_chat(client, std::move(chat), end);
}
rt::Task<void> sync_mute_task(std::shared_ptr<Client> client, bin::Jid chat, std::optional<std::int64_t> muted_until) {
  co_await finish_preference_sync(push_mute(*client, std::move(chat), muted_until));
}

std::optional<bin::Jid> preference_chat(const Worker& w, const std::string& chat) {
  if (!w.client) return std::nullopt;
  auto parsed = bin::parse_jid(chat);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

void sync_chat_pin(Worker& w, const std::string& chat, bool pinned) {
  if (auto jid = preference_chat(w, chat)) w.runtime->spawn_detached(sync_pin_task(w.client, std::move(*jid), pinned));
}

void sync_chat_lock(Worker& w, const std::string& chat, bool locked) {
  if (auto jid = preference_chat(w, chat)) w.runtime->spawn_detached(sync_lock_task(w.client, std::move(*jid), locked));
}

void sync_chat_mute(Worker& w, const std::string& chat, std::optional<std::int64_t> muted_until) {
  if (auto jid = preference_chat(w, chat))
    w.runtime->spawn_detached(sync_mute_task(w.client, std::move(*jid), muted_until));
}

}  // namespace velmora::backend::worker
