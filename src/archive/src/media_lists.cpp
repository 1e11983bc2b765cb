// A chat's media, document and link lists, and the media viewer's list around one message.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/rows.h"
#include "internal/support.h"
#include "velmora/archive/archive.h"

namespace velmora::archive {

using archive_internal::lift;
using archive_internal::strict_i64;
using archive_internal::strict_opt_blob;
using archive_internal::strict_text;

namespace {

namespace kind = content::kind;
using Thumbnail = std::optional<std::vector<std::uint8_t>>;

constexpr std::string_view kViewerKinds =
    "chat = ?1 AND json_valid(content) AND json_extract(content, '$.kind') IN ('image', 'video', 'interactive')";

// Never throws: a file that cannot be examined counts as none.
bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::optional<ViewerItem> card_item(const content::InteractiveCard& card, std::optional<std::uint32_t> index,
                                    const Thumbnail& fallback, const Archive::FileKindOf& kind_of_file) {
  if (!card.image || !card.image->path) return std::nullopt;
  const auto& path = *card.image->path;
  if (kind_of_file(path) != FileKind::Image || !regular_file(path)) return std::nullopt;
  ViewerItem item;
  item.card = index;
  item.path = path;
  item.thumbnail = card.thumbnail ? card.thumbnail : fallback;
  return item;
}

// The items of one row; none for kinds the viewer does not show.
std::vector<ViewerItem> row_items(const content::Content& c, Thumbnail thumbnail,
                                  const Archive::FileKindOf& kind_of_file) {
  std::vector<ViewerItem> items;
  const content::Media* media = nullptr;
  bool video = false;
  if (const auto* image = std::get_if<kind::Image>(&c)) {
    media = &image->media;
  } else if (const auto* v = std::get_if<kind::Video>(&c); v != nullptr && !v->gif) {
    media = &v->media;
    video = true;
  }
  if (media != nullptr) {
    ViewerItem item;
    item.is_video = video;
    item.thumbnail = std::move(thumbnail);
    if (media->path && regular_file(*media->path)) {
      if (kind_of_file(*media->path) == FileKind::Other) return items;
      item.path = media->path;
    }
    items.push_back(std::move(item));
    return items;
  }
  const auto* interactive = std::get_if<kind::Interactive>(&c);
  if (interactive == nullptr || !interactive->card) return items;
  const auto& card = *interactive->card;
  if (auto own = card_item(card, std::nullopt, thumbnail, kind_of_file)) items.push_back(std::move(*own));
  for (std::size_t i = 0; i < card.carousel.size(); ++i) {
    if (auto each = card_item(card.carousel[i], static_cast<std::uint32_t>(i), std::nullopt, kind_of_file)) {
      items.push_back(std::move(*each));
    }
  }
  return items;
}

// Reads rows (id, timestamp, content, thumbnail) until `limit` items are held; a row's items come whole.
Result<void> collect_viewer_items(sql::Statement& stmt, std::size_t limit, bool reverse,
                                  const Archive::FileKindOf& kind_of_file, std::vector<ViewerItem>& out) {
  for (;;) {
    if (out.size() >= limit) return {};
    auto more = stmt.step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return {};
    const auto row = stmt.row();
    TRY_ASSIGN(id, lift(strict_text(row, 0)));
    TRY_ASSIGN(timestamp, lift(strict_i64(row, 1)));
    TRY_ASSIGN(text, lift(strict_text(row, 2)));
    TRY_ASSIGN(thumbnail, lift(strict_opt_blob(row, 3)));
    auto items = row_items(archive_internal::content_or_unreadable(text), std::move(thumbnail), kind_of_file);
    if (reverse) std::ranges::reverse(items);
    for (auto& item : items) {
      item.id = id;
      item.timestamp = timestamp;
      out.push_back(std::move(item));
    }
  }
}

}  // namespace

Result<std::vector<StoredMessage>> Archive::recent_messages_of_kind(std::string_view chat,
                                                                    std::string_view kind_condition,
                                                                    std::int64_t limit) {
  auto stmt = conn_.prepare(fmt::format(
      "SELECT {} FROM messages WHERE chat = ?1 AND json_valid(content) AND json_extract(content, '$.kind') {} ORDER "
      "BY timestamp DESC, rowid DESC LIMIT ?2",
      archive_internal::kFullColumns, kind_condition));
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_i64(limit);
  return lift(stmt->collect(
      [](const sql::Row& r) { return archive_internal::map_message_row(r, archive_internal::RowShape::Full); }));
}

Result<std::vector<StoredMessage>> Archive::chat_media_list(std::string_view chat, std::int64_t limit,
                                                            const LinkTest& has_links) {
  TRY_ASSIGN(media, recent_messages_of_kind(chat, "IN ('image', 'video')", limit));
  TRY_ASSIGN(documents, recent_messages_of_kind(chat, "= 'document'", limit));
  std::string columns(archive_internal::kFullColumns);
  columns.replace(columns.find("thumbnail"), std::string_view("thumbnail").size(), "NULL AS thumbnail");
  // The SQL patterns only narrow the rows; the link finder decides.
  auto stmt = conn_.prepare(fmt::format(
      "SELECT {} FROM messages WHERE chat = ?1 AND json_valid(content) AND json_extract(content, '$.kind') = 'text' "
      "AND (json_extract(content, '$.preview') IS NOT NULL OR json_extract(content, '$.text') LIKE '%http://%' OR "
      "json_extract(content, '$.text') LIKE '%https://%' OR json_extract(content, '$.text') LIKE '%www.%') ORDER BY "
      "timestamp DESC, rowid DESC",
      columns));
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat);
  std::vector<StoredMessage> links;
  while (static_cast<std::int64_t>(links.size()) < limit) {
    TRY_ASSIGN(more, lift(stmt->step()));
    if (!more) break;
    TRY_ASSIGN(m, lift(archive_internal::map_message_row(stmt->row(), archive_internal::RowShape::Full)));
    if (has_links(m)) links.push_back(std::move(m));
  }
  std::vector<StoredMessage> out = std::move(media);
  out.insert(out.end(), std::make_move_iterator(documents.begin()), std::make_move_iterator(documents.end()));
  out.insert(out.end(), std::make_move_iterator(links.begin()), std::make_move_iterator(links.end()));
  std::ranges::stable_sort(out, std::ranges::greater{}, &StoredMessage::timestamp);
  return out;
}

Result<std::vector<ViewerItem>> Archive::viewer_items(std::string_view chat, std::string_view id, std::int64_t count,
                                                      const FileKindOf& kind_of_file) {
  const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
  auto find = conn_.prepare("SELECT timestamp, rowid FROM messages WHERE chat = ?1 AND id = ?2");
  if (!find) return std::unexpected(std::move(find).error());
  find->bind_text(chat).bind_text(id);
  TRY_ASSIGN(
      position,
      lift(find->first([](const sql::Row& r) -> archive_internal::SqlResult<std::pair<std::int64_t, std::int64_t>> {
        auto t = strict_i64(r, 0);
        if (!t) return std::unexpected(std::move(t).error());
        auto rowid = r.i64(1);
        if (!rowid) return std::unexpected(std::move(rowid).error());
        return std::pair{*t, *rowid};
      })));

  std::vector<ViewerItem> before;
  const auto query = [&](std::string_view condition, std::string_view order) {
    return conn_.prepare(fmt::format("SELECT id, timestamp, content, thumbnail FROM messages WHERE {}{} ORDER BY {}",
                                     kViewerKinds, condition, order));
  };
  if (!position) {
    auto newest = query("", "timestamp DESC, rowid DESC");
    if (!newest) return std::unexpected(std::move(newest).error());
    newest->bind_text(chat);
    TRY(collect_viewer_items(*newest, wanted, true, kind_of_file, before));
    std::ranges::reverse(before);
    return before;
  }
  auto earlier = query(" AND (timestamp < ?2 OR (timestamp = ?2 AND rowid <= ?3))", "timestamp DESC, rowid DESC");
  if (!earlier) return std::unexpected(std::move(earlier).error());
  earlier->bind_text(chat).bind_i64(position->first).bind_i64(position->second);
  TRY(collect_viewer_items(*earlier, wanted - wanted / 2, true, kind_of_file, before));
  std::ranges::reverse(before);
  auto later = query(" AND (timestamp > ?2 OR (timestamp = ?2 AND rowid > ?3))", "timestamp ASC, rowid ASC");
  if (!later) return std::unexpected(std::move(later).error());
  later->bind_text(chat).bind_i64(position->first).bind_i64(position->second);
  std::vector<ViewerItem> after;
  TRY(collect_viewer_items(*later, wanted / 2, false, kind_of_file, after));
  before.insert(before.end(), std::make_move_iterator(after.begin()), std::make_move_iterator(after.end()));
  return before;
}

}  // namespace velmora::archive
