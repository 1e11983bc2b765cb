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

constexpr std::string_view kTarget = "velmora::backend::worker";
// The service's end of a mute without an end.
constexpr std::int64_t kMutedForever = -1;

rt::Task<void> finish(rt::Task<std::expected<void, zadazi::base::DynError>> sync) {
  auto done = co_await std::move(sync);
  if (!done) platform::log::warn(kTarget, "could not synchronize a chat preference");
}

rt::Task<void> pin_task(std::shared_ptr<Client> client, bin::Jid chat, bool pinned) {
  co_await finish(orvalis::features::pin_chat(*client, std::move(chat), pinned));
}
rt::Task<void> lock_task(std::shared_ptr<Client> client, bin::Jid chat, bool locked) {
  co_await finish(orvalis::features::lock_chat(*client, std::move(chat), locked));
}

rt::Task<std::expected<void, zadazi::base::DynError>> mute(Client& client, bin::Jid chat,
                                                           std::optional<std::int64_t> muted_until) {
  std::optional<std::int64_t> end;
  if (muted_until) {
    end = *muted_until <= 0 ? kMutedForever : *muted_until * 1000;
    // An end that has passed is refused before anything is sent.
    if (*end != kMutedForever && *end <= client.wall_clock_ms())
      co_return std::unexpected(zadazi::base::make_error("the mute's end is not in the future"));
  }
  co_return co_await orvalis::features::mute_chat(client, std::move(chat), end);
}
rt::Task<void> mute_task(std::shared_ptr<Client> client, bin::Jid chat, std::optional<std::int64_t> muted_until) {
  co_await finish(mute(*client, std::move(chat), muted_until));
}

std::optional<bin::Jid> chat_jid(const Worker& w, const std::string& chat) {
  if (!w.client) return std::nullopt;
  auto parsed = bin::parse_jid(chat);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

void sync_chat_pin(Worker& w, const std::string& chat, bool pinned) {
  if (auto jid = chat_jid(w, chat)) w.runtime->spawn_detached(pin_task(w.client, std::move(*jid), pinned));
}

void sync_chat_lock(Worker& w, const std::string& chat, bool locked) {
  if (auto jid = chat_jid(w, chat)) w.runtime->spawn_detached(lock_task(w.client, std::move(*jid), locked));
}

void sync_chat_mute(Worker& w, const std::string& chat, std::optional<std::int64_t> muted_until) {
  if (auto jid = chat_jid(w, chat)) w.runtime->spawn_detached(mute_task(w.client, std::move(*jid), muted_until));
}

}  // namespace velmora::backend::worker
