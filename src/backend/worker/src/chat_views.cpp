// The chat views answered from the archive: a chat opened, one page of its messages, its pins, the search
// inside it, and the channels the account no longer follows.
#include <platform/log/log.h>

#include <algorithm>
#include <limits>

#include "worker/internal/worker.h"

namespace velmora::backend::worker {

namespace {
constexpr std::int64_t kPage = 60;
constexpr std::int64_t kSearchPage = 80;
}  // namespace

void open_chat(Worker& w, std::string_view chat, std::optional<archive::MessageCursor> cursor) {
  if (cursor) {
    load_chat_page(w, chat, std::move(cursor));
    return;
  }
  load_chat_page(w, chat, std::nullopt);
  if (auto starred = w.archive.starred_ids(chat))
    report(w, WorkerReport{WorkerReport::ChatOpened{std::string(chat), std::move(*starred)}});
  load_pinned_messages(w, chat);
  const int cls = chat_key_class(chat);
  if (cls == 1) queue_metadata_fetch(w, chat, false);
  if (cls == 0 && chat != own_chat_key(w) && w.presence_subscribed.insert(std::string(chat)).second) {
    // The client has no presence subscription yet; the chat is marked so that it is asked once per run.
    platform::log::debug(kTarget, "presence subscription is not available yet");
  }
}

void load_chat_page(Worker& w, std::string_view chat, std::optional<archive::MessageCursor> cursor) {
  if (defer_view_request(w, DeferredViewRequest{DeferredViewRequest::LoadChat{std::string(chat), cursor}})) return;
  const bool older = cursor.has_value();
  if (!cursor) cursor = archive::MessageCursor{std::numeric_limits<std::int64_t>::max(), std::string()};
  auto page = w.archive.messages_before(chat, cursor, kPage + 1);
  if (!page) {
    report(w, WorkerReport{WorkerReport::Notice{"Could not read the chat: " + page.error().message()}});
    return;
  }
  const bool start_reached = page->size() < static_cast<std::size_t>(kPage + 1);
  if (!start_reached) page->erase(page->begin());
  for (auto& m : *page) prepare_message_for_view(w, m);
  report(w, WorkerReport{WorkerReport::ChatMessagesChanged{std::string(chat), std::move(*page), older, start_reached}});
}

void load_pinned_messages(Worker& w, std::string_view chat) {
  auto pins = w.archive.pinned_messages(chat, unix_now());
  if (!pins) {
    report(w, WorkerReport{WorkerReport::Notice{pins.error().message()}});
    return;
  }
  report(w, WorkerReport{WorkerReport::PinnedMessages{std::string(chat), std::move(*pins)}});
}

void search_chat_messages(Worker& w, std::string_view chat, std::string_view query, std::optional<std::int64_t> from,
                          std::optional<std::int64_t> to) {
  auto found = w.archive.search_chat_messages(chat, query, from, to, kSearchPage + 1);
  if (!found) {
    report(w, WorkerReport{WorkerReport::Notice{"Could not search: " + found.error().message()}});
    return;
  }
  const bool more = found->size() > static_cast<std::size_t>(kSearchPage);
  if (more) found->resize(kSearchPage);
  for (auto& m : *found) prepare_message_for_view(w, m);
  report(w, WorkerReport{WorkerReport::ChatSearchResults{std::string(chat), std::string(query), std::move(*found), from,
                                                         to, more}});
}

void drop_unfollowed_channels(Worker& w, const std::vector<std::string>& followed) {
  auto rows = w.archive.chats();
  if (!rows) return;
  for (const auto& row : *rows) {
    if (row.id.size() <= 10 || key_server(row.id) != "newsletter") continue;
    if (std::find(followed.begin(), followed.end(), row.id) != followed.end()) continue;
    auto deleted = w.archive.delete_chat(row.id);
    if (!deleted || !deleted->chat_touched) continue;
    w.metadata_queued.erase(row.id);
    std::erase(w.metadata_queue, row.id);
    w.presence_subscribed.erase(row.id);
    report(w, WorkerReport{WorkerReport::ChatDeleted{row.id}});
  }
}

}  // namespace velmora::backend::worker
