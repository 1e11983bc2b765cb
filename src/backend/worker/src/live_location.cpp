// One message per shared live location: positions fold into the live location they continue, and the
// phone-only placeholders of a live location into the sender's active one.
#include <platform/log/log.h>

#include "message_schema/common.schema.h"
#include "message_schema/message.schema.h"
#include "worker/internal/classify.h"
#include "worker/internal/worker.h"
#include "zadazi/stanza/message_info.h"

namespace velmora::backend::worker {

namespace k = content::kind;

namespace {

constexpr std::int64_t kLongest = 28800;  // 8 hours
constexpr std::int64_t kGap = 900;

std::int64_t message_seconds(const zadazi::stanza::MessageInfo& info) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(info.timestamp.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

std::optional<archive::StoredMessage> stored_message(Worker& w, std::string_view chat, std::string_view id) {
  auto m = w.archive.message(chat, id);
  if (!m || !*m) return std::nullopt;
  return std::move(**m);
}

std::int64_t base_time(const archive::StoredMessage& s) {
  const auto* l = std::get_if<k::LiveLocation>(&s.content);
  return l && l->updated > 0 ? l->updated : s.timestamp;
}

}  // namespace

bool apply_live_location_update(Worker& w, std::string_view chat, std::string_view sender,
                                const message_schema::Message& inner, const zadazi::stanza::MessageInfo& info) {
  auto found = live_location_content(inner.location_message.get(), inner.live_location_content.get());
  if (!found) return false;
  const std::int64_t t = message_seconds(info);
  auto update = std::get<k::LiveLocation>(found->first);
  update.updated = t;

  std::optional<archive::StoredMessage> stored;
  std::vector<std::string> candidates;
  if (found->second) candidates.push_back(*found->second);
  candidates.emplace_back(info.id.view());
  for (const auto& id : candidates) {
    auto s = stored_message(w, chat, id);
    if (s && s->sender == sender && std::holds_alternative<k::LiveLocation>(s->content)) {
      stored = std::move(s);
      break;
    }
  }
  if (!stored) {
    auto latest = w.archive.latest_live_location_id(chat, sender, t - kLongest);
    if (latest && *latest) {
      auto s = stored_message(w, chat, **latest);
      if (s) {
        const auto* l = std::get_if<k::LiveLocation>(&s->content);
        const bool usable = l && !l->ended && t - s->timestamp <= kLongest && t - base_time(*s) <= kGap;
        if (usable) stored = std::move(s);
      }
    }
  }
  if (!stored) return false;

  auto* current = std::get_if<k::LiveLocation>(&stored->content);
  if (!current || current->ended) return true;
  const bool newer = current->sequence > 0 && update.sequence > 0 ? update.sequence > current->sequence
                                                                  : update.updated > base_time(*stored);
  if (!newer) return true;
  stored->content = update;
  if (auto thumb = message_thumbnail(inner)) stored->thumbnail = std::move(thumb);
  if (auto written = w.archive.store_message(*stored); !written) {
    platform::log::warn(kTarget, "could not store a live location update: {}", written.error().message());
    return true;
  }
  report_message(w, chat, stored->id);
  return true;
}

bool merge_live_location_notice(Worker& w, std::string_view chat, std::string_view sender, std::string_view id,
                                std::int64_t t) {
  auto sole = w.archive.sole_live_location_id(chat, sender, t - kLongest);
  if (sole && *sole) {
    if (auto s = stored_message(w, chat, **sole)) {
      auto* l = std::get_if<k::LiveLocation>(&s->content);
      if (l && base_time(*s) <= t && !l->ended && t - s->timestamp <= kLongest) {
        if (l->newer_on_phone) return true;
        l->newer_on_phone = true;
        if (auto written = w.archive.store_message(*s); !written)
          platform::log::warn(kTarget, "could not store a live location position notice: {}",
                              written.error().message());
        report_message(w, chat, s->id);
        return true;
      }
    }
  }
  auto latest = w.archive.latest_message_id_from(chat, sender);
  if (!latest || !*latest || **latest == id) return false;
  auto previous = stored_message(w, chat, **latest);
  if (!previous) return false;
  const auto* p = std::get_if<k::PhoneOnly>(&previous->content);
  if (p && p->live_location) return t - previous->timestamp <= kLongest;
  return false;
}

}  // namespace velmora::backend::worker
