#include <limits>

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

// The media whose file the message names: with a card index the carousel card's image, else the message's own.
content::Media* media_to_set(content::Content& c, std::optional<std::uint32_t> card) {
  if (card) {
    auto* interactive = std::get_if<kind::Interactive>(&c);
    if (interactive == nullptr || !interactive->card || *card >= interactive->card->carousel.size()) return nullptr;
    auto& image = interactive->card->carousel[*card].image;
    return image ? &*image : nullptr;
  }
  return std::visit(
      [](auto& v) -> content::Media* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, kind::Image> || std::is_same_v<T, kind::Video> ||
                      std::is_same_v<T, kind::Audio> || std::is_same_v<T, kind::Document> ||
                      std::is_same_v<T, kind::Sticker>) {
          return &v.media;
        } else if constexpr (std::is_same_v<T, kind::Interactive>) {
          return v.card && v.card->image ? &*v.card->image : nullptr;
        } else {
          return nullptr;
        }
      },
      c);
}

std::optional<std::filesystem::path> as_path(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(std::string(*text));
}

Result<std::vector<RawPayload>> raw_list(sql::Connection& conn, std::string_view condition) {
  auto stmt = conn.prepare("SELECT chat, id, raw FROM messages WHERE raw IS NOT NULL" + std::string(condition));
  if (!stmt) return std::unexpected(std::move(stmt).error());
  return lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<RawPayload> {
    auto chat = strict_text(r, 0);
    if (!chat) return std::unexpected(std::move(chat).error());
    auto id = strict_text(r, 1);
    if (!id) return std::unexpected(std::move(id).error());
    auto raw = strict_opt_blob(r, 2);
    if (!raw) return std::unexpected(std::move(raw).error());
    return RawPayload{std::move(*chat), std::move(*id), raw->value_or(std::vector<std::uint8_t>{})};
  }));
}

}  // namespace

Result<std::vector<MediaPathRecord>> Archive::media_paths() {
  auto stmt = conn_.prepare(
      "SELECT chat, id, coalesce(json_extract(content, '$.media.path'), json_extract(content, '$.card.image.path')) "
      "AS path FROM messages WHERE path IS NOT NULL");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  return lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<MediaPathRecord> {
    MediaPathRecord rec;
    std::string* texts[] = {&rec.chat, &rec.id, &rec.path};
    for (int col = 0; col < 3; ++col) {
      auto t = strict_text(r, col);
      if (!t) return std::unexpected(std::move(t).error());
      *texts[col] = std::move(*t);
    }
    return rec;
  }));
}

Result<std::vector<CarouselImagePath>> Archive::carousel_image_paths() {
  auto stmt = conn_.prepare(
      "SELECT m.chat, m.id, c.key, json_extract(c.value, '$.image.path') AS image_path FROM messages m, "
      "json_each(m.content, '$.card.carousel') c WHERE image_path IS NOT NULL");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  return lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<CarouselImagePath> {
    auto chat = strict_text(r, 0);
    if (!chat) return std::unexpected(std::move(chat).error());
    auto id = strict_text(r, 1);
    if (!id) return std::unexpected(std::move(id).error());
    auto key = strict_i64(r, 2);
    if (!key) return std::unexpected(std::move(key).error());
    if (*key < 0 || *key > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(sql::Error::conversion("card index out of range: " + std::to_string(*key)));
    }
    auto path = strict_text(r, 3);
    if (!path) return std::unexpected(std::move(path).error());
    return CarouselImagePath{std::move(*chat), std::move(*id), static_cast<std::uint32_t>(*key), std::move(*path)};
  }));
}

Result<std::optional<StoredMessage>> Archive::set_media_path(std::string_view chat, std::string_view id,
                                                             std::optional<std::uint32_t> card,
                                                             std::optional<std::string_view> path) {
  TRY_ASSIGN(m, message(chat, id));
  if (!m) return std::optional<StoredMessage>{};
  content::Media* media = media_to_set(m->content, card);
  if (media == nullptr) return std::optional<StoredMessage>{};
  media->path = as_path(path);
  TRY_ASSIGN(changed, set_message_content(chat, id, m->content, m->edited));
  if (!changed) return std::optional<StoredMessage>{};
  return m;
}

Result<bool> Archive::set_motion_clip_path(std::string_view chat, std::string_view id,
                                           std::optional<std::string_view> path) {
  TRY_ASSIGN(m, message(chat, id));
  if (!m) return false;
  auto* image = std::get_if<kind::Image>(&m->content);
  if (image == nullptr) return false;
  if (!image->motion) image->motion = content::Motion{};
  image->motion->path = as_path(path);
  return set_message_content(chat, id, m->content, m->edited);
}

Result<std::vector<RawPayload>> Archive::raw_payloads() { return raw_list(conn_, ""); }

Result<std::vector<RawPayload>> Archive::raw_media_payloads() {
  return raw_list(conn_, " AND json_valid(content) AND json_extract(content, '$.kind') IN ('image', 'video', 'audio')");
}

Result<std::vector<RawPayload>> Archive::raw_video_payloads() {
  return raw_list(conn_, " AND json_valid(content) AND json_extract(content, '$.kind') = 'video'");
}

Result<std::vector<RawPayload>> Archive::raw_unsupported_payloads() {
  return raw_list(conn_,
                  " AND json_valid(content) AND json_extract(content, '$.kind') = 'unsupported' AND "
                  "json_extract(content, '$.what') = 'message'");
}

Result<std::vector<RawPayload>> Archive::raw_interactive_payloads() {
  return raw_list(conn_,
                  " AND edited = 0 AND json_valid(content) AND ((json_extract(content, '$.kind') = 'unsupported' AND "
                  "json_extract(content, '$.what') = 'interactive message') OR json_extract(content, '$.kind') = "
                  "'interactive')");
}

}  // namespace velmora::archive
