#include "orvalis/appstate/key_requests.h"

#include <fmt/format.h>
#include <platform/log/log.h>
#include <zadazi/binary/jid_lists.h>
#include <zadazi/runtime/semaphore.h>
#include <zadazi/runtime/timeout.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "message_schema/common.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/message.schema.h"
#include "orvalis/appstate/log_privacy.h"

namespace orvalis::appstate {

using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::runtime::Duration;
using zadazi::runtime::Task;

namespace {

constexpr std::string_view kKeysLog = "orvalis::client::app_state";

std::uint64_t saturating_add(std::int64_t now, Duration d) {
  const auto base = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
  const auto step = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  return step > std::numeric_limits<std::uint64_t>::max() - base ? std::numeric_limits<std::uint64_t>::max()
                                                                 : base + step;
}

std::uint64_t now_of(const zadazi::runtime::Runtime& runtime) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(runtime.now().count(), 0));
}

message_schema::Message key_request_message(const std::vector<std::string>& key_ids) {
  message_schema::Message message;
  auto& control = message.protocol_message.emplace();
  control.type = message_schema::ControlMessage::APP_STATE_SYNC_KEY_REQUEST;
  auto& request = control.app_state_sync_key_request.emplace();
  for (const auto& id : key_ids) {
    message_schema::BytesRecord record;
    record.field1 = id;
    request.key_ids.push_back(std::move(record));
  }
  return message;
}

// The sends of one request, each in its own task owned by the call.
struct Fanout {
  std::mutex mutex;
  std::size_t done = 0;
  std::vector<std::string> failures;
  zadazi::runtime::Event finished;
};

Task<void> send_to(PeerMessenger& messenger, Jid target, std::shared_ptr<const message_schema::Message> message,
                   std::shared_ptr<Fanout> fanout) {
  std::optional<std::string> failure;
  if (auto session = co_await messenger.ensure_session(target); !session) {
    failure = session.error().message();
  } else if (auto sent = co_await messenger.send_message(target, messenger.new_message_id(), *message); !sent) {
    failure = sent.error().message();
  }
  {
    std::lock_guard lock(fanout->mutex);
    ++fanout->done;
    if (failure) fanout->failures.push_back(fmt::format("device {}: {}", redacted_jid(target), *failure));
  }
  fanout->finished.notify_all();
}

}  // namespace

std::expected<std::vector<Jid>, DynError> key_request_targets(std::vector<Jid> devices, std::uint16_t own_device,
                                                              const Jid& own_user) {
  std::vector<Jid> targets;
  for (const auto& d : devices) {
    if (d.device == own_device) continue;
    targets.push_back(own_user.with_device(d.device));
  }
  zadazi::binary::jids_sort_dedup(targets);
  if (!targets.empty()) return targets;
  if (own_device != own_user.device) return std::vector<Jid>{own_user};
  return std::unexpected(make_error("no peer devices available for app-state key request"));
}

AppStateKeyRequests::AppStateKeyRequests(zadazi::runtime::Runtime& runtime, PeerMessenger& messenger)
    : runtime_(runtime), messenger_(messenger), lock_(std::make_unique<zadazi::runtime::AsyncMutex>()) {}

AppStateKeyRequests::~AppStateKeyRequests() = default;

Task<KeyRequestOutcome> AppStateKeyRequests::request(std::vector<std::string> key_ids, Duration retry_after) {
  if (key_ids.empty()) co_return KeyRequestOutcome{false, saturating_add(runtime_.now().count(), retry_after)};
  std::uint64_t deadline = 0;
  std::uint64_t earliest = 0;
  std::vector<std::string> asked;
  {
    auto guard = co_await lock_->lock();
    const auto start = now_of(runtime_);
    deadline = saturating_add(static_cast<std::int64_t>(start), retry_after);
    std::erase_if(pending_, [start](const auto& entry) { return entry.second <= start; });
    earliest = deadline;
    for (auto& id : key_ids) {
      auto found = pending_.find(id);
      if (found != pending_.end()) {
        found->second = std::min(found->second, deadline);
        earliest = std::min(earliest, found->second);
        continue;
      }
      pending_.emplace(id, deadline);
      asked.push_back(std::move(id));
    }
  }
  if (asked.empty()) co_return KeyRequestOutcome{false, earliest};

  const Duration limit = std::min<Duration>(retry_after, kKeyRequestSendLimit);
  auto delivered = co_await send(asked, limit);
  if (delivered && *delivered == Delivery::All) co_return KeyRequestOutcome{true, earliest};
  if (delivered) {
    const auto shortened = saturating_add(runtime_.now().count(), kKeyRequestSendLimit);
    auto guard = co_await lock_->lock();
    for (const auto& id : asked) {
      if (auto found = pending_.find(id); found != pending_.end()) found->second = std::min(found->second, shortened);
    }
    co_return KeyRequestOutcome{true, std::min(earliest, shortened)};
  }
  platform::log::warn(kKeysLog, "Failed to send app state key request: {}", delivered.error().message());
  auto guard = co_await lock_->lock();
  for (const auto& id : asked) {
    if (auto found = pending_.find(id); found != pending_.end() && found->second == deadline) pending_.erase(found);
  }
  co_return KeyRequestOutcome{false, deadline};
}

Task<std::expected<AppStateKeyRequests::Delivery, DynError>> AppStateKeyRequests::send(
    const std::vector<std::string>& key_ids, Duration limit) {
  const auto own = messenger_.own_address();
  if (!own) co_return std::unexpected(make_error("no own JID available for app-state key request"));
  const auto own_user = own->to_non_ad();
  std::vector<Jid> users{own_user};
  auto devices = co_await messenger_.devices_of(std::move(users));
  if (!devices) {
    platform::log::warn(kKeysLog, "Own device-list query failed; requesting app-state keys from primary only: {}",
                        devices.error().message());
    devices.emplace();
  }
  auto targets = key_request_targets(std::move(*devices), own->device, own_user);
  if (!targets) co_return std::unexpected(std::move(targets).error());

  auto message = std::make_shared<const message_schema::Message>(key_request_message(key_ids));
  auto fanout = std::make_shared<Fanout>();
  std::vector<zadazi::runtime::TaskHandle> tasks;
  tasks.reserve(targets->size());
  for (const auto& target : *targets) tasks.push_back(runtime_.spawn(send_to(messenger_, target, message, fanout)));

  const auto until = runtime_.now() + limit;
  for (;;) {
    auto listener = fanout->finished.listen();
    {
      std::lock_guard lock(fanout->mutex);
      if (fanout->done == targets->size()) break;
    }
    const auto left = until - runtime_.now();
    if (left <= Duration::zero()) break;
    if (!co_await zadazi::runtime::runtime_timeout(runtime_, left, listener.wait())) break;
  }
  std::size_t failed = 0;
  std::string text;
  {
    std::lock_guard lock(fanout->mutex);
    failed = fanout->failures.size();
    for (const auto& f : fanout->failures) text += (text.empty() ? "" : ", ") + f;
    if (const auto running = targets->size() - fanout->done; running > 0) {
      failed += running;
      text += fmt::format("{}{} peer request(s) timed out", text.empty() ? "" : ", ", running);
    }
  }
  tasks.clear();  // drops whatever still runs
  if (failed == 0) co_return Delivery::All;
  if (failed == targets->size()) {
    co_return std::unexpected(
        make_error(fmt::format("app-state key request failed for all {} peer device(s): {}", targets->size(), text)));
  }
  platform::log::warn(kKeysLog, "App-state key request failed for {}/{} peer device(s): {}", failed, targets->size(),
                      text);
  co_return Delivery::Some;
}

Task<bool> request_keys_and_wait(AppStateKeyRequests& requests, const store::Backend& store,
                                 const KeyShareSignal& shares, std::vector<std::string> key_ids, Duration timeout) {
  if (key_ids.empty()) co_return true;
  auto& runtime = requests.runtime();
  const auto deadline = saturating_add(runtime.now().count(), timeout);
  Duration delay = std::clamp<Duration>(timeout / 2, std::chrono::milliseconds(1), std::chrono::seconds(10));
  for (;;) {
    auto listener = shares.listen();
    std::vector<std::string> remaining;
    for (auto& id : key_ids) {
      auto found = co_await store.get_app_state_sync_key(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
      if (!found || !*found) remaining.push_back(std::move(id));
    }
    key_ids = std::move(remaining);
    if (key_ids.empty()) co_return true;
    auto asked = co_await requests.request(key_ids, delay);
    if (asked.sent) {
      platform::log::debug(kKeysLog, "Requested {} missing app-state key(s); retrying after {}ms if no share arrives",
                           key_ids.size(), std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
      delay = std::min<Duration>(delay * 2, kKeyWaitDelayCap);
    }
    const auto now = now_of(runtime);
    if (now >= deadline) co_return false;
    const auto wake = std::min(deadline, std::max(asked.retry_at, now));
    const auto left = Duration(static_cast<std::int64_t>(
        std::min<std::uint64_t>(wake - now, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
    if (co_await zadazi::runtime::runtime_timeout(runtime, left, listener.wait())) co_return true;
    if (wake >= deadline) co_return false;
  }
}

}  // namespace orvalis::appstate
