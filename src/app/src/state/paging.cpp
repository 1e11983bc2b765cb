#include <algorithm>

#include "velmora/app/state/app.h"

namespace velmora::app {
namespace {

bool selectable(const StoredMessage& m) {
  using namespace content::kind;
  return !std::holds_alternative<Poll>(m.content) && !std::holds_alternative<Revoked>(m.content) &&
         !std::holds_alternative<DisappearingTimer>(m.content) && !std::holds_alternative<Unsupported>(m.content) &&
         !std::holds_alternative<PhoneOnly>(m.content) && !std::holds_alternative<Call>(m.content);
}

// 6, 12, 24, 48, 96 s, then 192 and 384 s, and 600 s from the eighth fruitless request on.
std::chrono::seconds phone_backoff(std::uint8_t attempts) {
  const std::uint64_t step = std::uint64_t{1} << std::min<std::uint8_t>(attempts, 20);
  return std::chrono::seconds(step < 101 ? 6 * step : 600);
}

}  // namespace

void App::load_older_messages(const std::string& chat, bool explicit_request) {
  auto it = account().pages.find(chat);
  if (it == account().pages.end()) return;
  auto& page = it->second;
  if (page.loading_older || page.messages.empty()) return;
  if (page.archive_exhausted) {
    request_phone_history(chat, explicit_request);
    return;
  }
  page.loading_older = true;
  const auto& first = page.messages.front();
  scroll_target = first.id;
  send(backend::WorkerCommand::OpenChat{chat, backend::PageAnchor{first.timestamp, first.id}});
}

void App::request_phone_history(const std::string& chat, bool explicit_request) {
  auto it = account().pages.find(chat);
  if (it == account().pages.end()) return;
  auto& page = it->second;
  if (page.history_exhausted) return;
  if (page.phone_loading) {
    if (explicit_request && !page.phone_more) {
      page.phone_more = true;
      send(backend::WorkerCommand::LoadOlderMessages{chat, true});
    }
    return;
  }
  if (!is_connected()) return;
  if (page.last_answer_at) {
    const auto elapsed = std::max(clock() - *page.last_answer_at, Clock::duration::zero());
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < phone_backoff(page.phone_attempts)) return;
  }
  page.phone_loading = true;
  page.phone_more = explicit_request;
  if (page.messages.empty()) {
    scroll_target.reset();
  } else {
    scroll_target = page.messages.front().id;
  }
  send(backend::WorkerCommand::LoadOlderMessages{chat, explicit_request});
}

void App::prune_message_selection() {
  if (!message_selection) return;
  const auto& [chat, ids] = *message_selection;
  auto it = account().pages.find(chat);
  const ChatPage* page = it == account().pages.end() ? nullptr : &it->second;
  std::vector<std::string> kept;
  for (const auto& id : ids) {
    const StoredMessage* m = page ? page->find(id) : nullptr;
    if (m && selectable(*m)) kept.push_back(id);
  }
  if (selection_anchor) {
    const StoredMessage* m = page ? page->find(*selection_anchor) : nullptr;
    if (!m || !selectable(*m) || std::holds_alternative<content::kind::Interactive>(m->content)) {
      if (kept.empty()) {
        selection_anchor.reset();
      } else {
        selection_anchor = kept.back();
      }
    }
  }
  message_selection->second = std::move(kept);
}

void App::select_message(const std::string& chat, const std::string& message_id, bool extend) {
  if (!message_selection || message_selection->first != chat)
    message_selection.emplace(chat, std::vector<std::string>{});
  auto& ids = message_selection->second;
  if (!extend) {
    if (auto it = std::find(ids.begin(), ids.end(), message_id); it != ids.end()) {
      ids.erase(it);
    } else {
      ids.push_back(message_id);
    }
    selection_anchor = message_id;
    return;
  }
  // A range from the anchor to this message, in page order.
  auto pit = account().pages.find(chat);
  if (pit == account().pages.end() || !selection_anchor) return select_message(chat, message_id, false);
  const auto& msgs = pit->second.messages;
  auto a = std::find_if(msgs.begin(), msgs.end(), [&](const StoredMessage& m) { return m.id == *selection_anchor; });
  auto b = std::find_if(msgs.begin(), msgs.end(), [&](const StoredMessage& m) { return m.id == message_id; });
  if (a == msgs.end() || b == msgs.end()) return;
  if (b < a) std::swap(a, b);
  for (auto it = a; it <= b; ++it) {
    if (selectable(*it) && std::find(ids.begin(), ids.end(), it->id) == ids.end()) ids.push_back(it->id);
  }
  resort_selection(chat);
}

}  // namespace velmora::app
