// Joining one chat's rows into another: a person's LID chat into the phone-number chat, and the incoming
// messages of a broadcast list into their senders' direct chats.
#include <fmt/format.h>

#include <set>

#include "internal/rows.h"
#include "internal/support.h"
#include "velmora/archive/archive.h"

namespace velmora::archive {

using archive_internal::exec;
using archive_internal::lift;
using archive_internal::strict_i64;
using archive_internal::strict_text;

namespace {

namespace kind = content::kind;

constexpr std::string_view kMe = "COALESCE((SELECT value FROM meta WHERE key = 'me_pn'), '')";

// A content kind read in SQL without tripping over a text that is not JSON.
std::string kind_of(std::string_view column) {
  return fmt::format("(CASE WHEN json_valid({0}) THEN json_extract({0}, '$.kind') END)", column);
}

// The insert-or-merge of one chat's rows into another; `select` gives the nineteen columns.
std::string message_copy(std::string_view select) {
  return fmt::format(
      "INSERT INTO messages (chat, id, sender, sender_name, from_me, timestamp, content, status, quoted, reactions, "
      "edited, raw, thumbnail, mentions, forwarded, delivered_at, read_at, history_order, broadcast_list) {} "
      "ON CONFLICT(chat, id) DO UPDATE SET "
      "content = CASE WHEN excluded.edited > messages.edited THEN excluded.content ELSE messages.content END, "
      "sender_name = COALESCE(messages.sender_name, excluded.sender_name), "
      "quoted = COALESCE(messages.quoted, excluded.quoted), raw = COALESCE(messages.raw, excluded.raw), "
      "thumbnail = COALESCE(messages.thumbnail, excluded.thumbnail), "
      "delivered_at = COALESCE(messages.delivered_at, excluded.delivered_at), "
      "read_at = COALESCE(messages.read_at, excluded.read_at), "
      "history_order = COALESCE(messages.history_order, excluded.history_order), "
      "broadcast_list = COALESCE(messages.broadcast_list, excluded.broadcast_list), "
      "status = MAX(messages.status, excluded.status), edited = MAX(messages.edited, excluded.edited), "
      "forwarded = MAX(messages.forwarded, excluded.forwarded), "
      "reactions = CASE WHEN messages.reactions = '[]' THEN excluded.reactions ELSE messages.reactions END, "
      "mentions = CASE WHEN excluded.edited > messages.edited OR messages.mentions = '[]' THEN excluded.mentions "
      "ELSE messages.mentions END",
      select);
}

// The poll votes of `source` under `target`: a newer vote wins, an equal one only gains missing choices.
std::string vote_copy(std::string_view where) {
  return fmt::format(
      "INSERT INTO poll_votes (chat, poll, voter, sender, update_id, at, from_me, choices, encrypted, attempted) "
      "SELECT ?2, poll, voter, sender, update_id, at, from_me, choices, encrypted, attempted FROM poll_votes WHERE {} "
      "ON CONFLICT(chat, poll, voter) DO UPDATE SET sender = excluded.sender, update_id = excluded.update_id, "
      "at = excluded.at, from_me = excluded.from_me, choices = excluded.choices, encrypted = excluded.encrypted, "
      "attempted = excluded.attempted WHERE (excluded.at, excluded.update_id) > (poll_votes.at, poll_votes.update_id) "
      "OR ((excluded.at, excluded.update_id) = (poll_votes.at, poll_votes.update_id) AND poll_votes.choices IS NULL "
      "AND excluded.choices IS NOT NULL)",
      where);
}

MessageCopy copy_of(std::string chat, std::string text, bool edited, std::string_view reactions) {
  MessageCopy c;
  c.chat = std::move(chat);
  if (auto parsed = content::parse_content_json(text)) c.content = std::move(*parsed);
  c.content_text = std::move(text);
  c.edited = edited;
  if (auto parsed = content::parse_reactions_json(reactions)) c.reactions = std::move(*parsed);
  return c;
}

bool is_placeholder(const content::Content& c) {
  if (std::holds_alternative<kind::Unsupported>(c)) return true;
  const auto* phone = std::get_if<kind::PhoneOnly>(&c);
  return phone != nullptr && !phone->view_once;
}

bool is_revoked(const std::optional<content::Content>& c) { return c && std::holds_alternative<kind::Revoked>(*c); }

void fill_media(content::Media& into, const content::Media& from) {
  if (!into.path && from.path) into.path = from.path;
}

void fill_card(content::InteractiveCard& into, const content::InteractiveCard& from) {
  if (into.image && from.image) fill_media(*into.image, *from.image);
  for (std::size_t i = 0; i < into.carousel.size() && i < from.carousel.size(); ++i) {
    fill_card(into.carousel[i], from.carousel[i]);
  }
}

// Copies into `into` the local files that `from`, a copy of the same message, has and `into` lacks.
void fill_local_files(content::Content& into, const content::Content& from) {
  if (into.index() != from.index()) return;
  std::visit(
      [&](auto& mine) {
        using T = std::decay_t<decltype(mine)>;
        const auto& theirs = std::get<T>(from);
        if constexpr (requires { mine.media; }) fill_media(mine.media, theirs.media);
        if constexpr (std::is_same_v<T, kind::Image>) {
          if (!mine.motion) {
            mine.motion = theirs.motion;
          } else if (theirs.motion && !mine.motion->path) {
            mine.motion->path = theirs.motion->path;
          }
        }
        if constexpr (std::is_same_v<T, kind::Interactive>) {
          if (mine.card && theirs.card) fill_card(*mine.card, *theirs.card);
        }
      },
      into);
}

// The ids as a JSON array, for statements that take a set with json_each.
std::string json_ids(std::span<const std::string> ids) {
  std::string out = "[";
  for (const auto& id : ids) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (const char ch : id) {
      const auto u = static_cast<unsigned char>(ch);
      if (ch == '"' || ch == '\\') {
        out += '\\';
        out += ch;
      } else if (u < 0x20) {
        out += fmt::format("\\u{:04x}", u);
      } else {
        out += ch;
      }
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

Result<std::vector<CopyPair>> Archive::differing_copies(std::string_view source, std::string_view target) {
  auto stmt = conn_.prepare(
      "SELECT f.id, f.content, f.edited, f.reactions, t.content, t.edited, t.reactions FROM messages f JOIN messages "
      "t ON t.chat = ?2 AND t.id = f.id WHERE f.chat = ?1 AND f.timestamp > COALESCE((SELECT through FROM "
      "chat_removals WHERE chat = ?2), -1) AND (f.content <> t.content OR f.reactions <> t.reactions) ORDER BY f.id");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(source).bind_text(target);
  return lift(stmt->collect([&](const sql::Row& r) -> archive_internal::SqlResult<CopyPair> {
    auto id = strict_text(r, 0);
    if (!id) return std::unexpected(std::move(id).error());
    auto f_content = strict_text(r, 1);
    if (!f_content) return std::unexpected(std::move(f_content).error());
    auto f_edited = strict_i64(r, 2);
    if (!f_edited) return std::unexpected(std::move(f_edited).error());
    auto f_reactions = strict_text(r, 3);
    if (!f_reactions) return std::unexpected(std::move(f_reactions).error());
    auto t_content = strict_text(r, 4);
    if (!t_content) return std::unexpected(std::move(t_content).error());
    auto t_edited = strict_i64(r, 5);
    if (!t_edited) return std::unexpected(std::move(t_edited).error());
    auto t_reactions = strict_text(r, 6);
    if (!t_reactions) return std::unexpected(std::move(t_reactions).error());
    return CopyPair{std::move(*id), copy_of(std::string(source), std::move(*f_content), *f_edited != 0, *f_reactions),
                    copy_of(std::string(target), std::move(*t_content), *t_edited != 0, *t_reactions)};
  }));
}

Result<void> Archive::reconcile_copies(std::string_view target, std::span<const CopyPair> pairs, bool merge_reactions) {
  for (const auto& pair : pairs) {
    const MessageCopy& s = pair.source;
    const MessageCopy& t = pair.target;
    auto read = conn_.prepare("SELECT content, edited, reactions FROM messages WHERE chat = ?1 AND id = ?2");
    if (!read) return std::unexpected(std::move(read).error());
    read->bind_text(target).bind_text(pair.id);
    TRY_ASSIGN(row, lift(read->first([&](const sql::Row& r) -> archive_internal::SqlResult<MessageCopy> {
                 auto text = strict_text(r, 0);
                 if (!text) return std::unexpected(std::move(text).error());
                 auto edited = strict_i64(r, 1);
                 if (!edited) return std::unexpected(std::move(edited).error());
                 auto reactions = strict_text(r, 2);
                 if (!reactions) return std::unexpected(std::move(reactions).error());
                 return copy_of(std::string(target), std::move(*text), *edited != 0, *reactions);
               })));
    if (!row) continue;
    const MessageCopy& c = *row;
    auto write_text = [&](const MessageCopy& from) -> Result<void> {
      TRY(exec(conn_, "UPDATE messages SET content = ?3, edited = ?4 WHERE chat = ?1 AND id = ?2",
               [&](sql::Statement& st) {
                 st.bind_text(target).bind_text(pair.id).bind_text(from.content_text).bind_bool(from.edited);
               }));
      return {};
    };

    std::optional<std::pair<content::Content, bool>> taken;
    if (!t.content) {
      // The target keeps its own unreadable content.
      if (c.content_text != t.content_text || c.edited != t.edited) TRY(write_text(t));
    } else if (!c.content) {
    } else if (is_revoked(s.content) || is_revoked(t.content)) {
      // A deletion for everyone wins over every other copy.
      if (!is_revoked(c.content)) TRY(set_message_content(target, pair.id, kind::Revoked{}, false));
    } else if (is_placeholder(*c.content)) {
      const MessageCopy* q = nullptr;
      if (!s.content || !is_placeholder(*s.content)) {
        q = &s;
      } else if (!is_placeholder(*t.content)) {
        q = &t;
      }
      if (q == nullptr) {
        taken.emplace(*c.content, c.edited);
      } else {
        TRY(exec(conn_,
                 "UPDATE messages SET raw = COALESCE((SELECT raw FROM messages WHERE chat = ?3 AND id = ?2), raw) "
                 "WHERE chat = ?1 AND id = ?2",
                 [&](sql::Statement& st) { st.bind_text(target).bind_text(pair.id).bind_text(q->chat); }));
        if (q->content) {
          taken.emplace(*q->content, q->edited);
        } else {
          TRY(write_text(*q));
        }
      }
    } else {
      taken.emplace(*c.content, c.edited);
    }
    if (taken) {
      if (s.content) fill_local_files(taken->first, *s.content);
      fill_local_files(taken->first, *t.content);
      if (!(taken->first == *c.content && taken->second == c.edited)) {
        TRY(set_message_content(target, pair.id, taken->first, taken->second));
      }
    }

    if (!merge_reactions) continue;
    std::vector<content::Reaction> merged = c.reactions;
    std::set<std::string> noted;
    for (const auto& r : merged) {
      TRY_ASSIGN(canonical, resolve_lid(r.sender));
      noted.insert(std::move(canonical));
    }
    for (const auto* list : {&s.reactions, &t.reactions}) {
      for (const auto& r : *list) {
        TRY_ASSIGN(canonical, resolve_lid(r.sender));
        if (noted.insert(std::move(canonical)).second) merged.push_back(r);
      }
    }
    if (merged != c.reactions) {
      auto text = content::serialize_reaction(merged);
      if (!text) return std::unexpected(zadazi::base::make_error("The reactions could not be written"));
      TRY(exec(conn_, "UPDATE messages SET reactions = ?3 WHERE chat = ?1 AND id = ?2",
               [&](sql::Statement& st) { st.bind_text(target).bind_text(pair.id).bind_text(*text); }));
    }
  }
  return {};
}

Result<void> Archive::merge_marks(std::string_view source, std::string_view target) {
  // x is the source row (its message id as x.id); orig and cur the message in the source and the target.
  constexpr std::string_view joins =
      "LEFT JOIN messages orig ON orig.chat = ?1 AND orig.id = x.id LEFT JOIN messages cur ON cur.chat = ?2 AND "
      "cur.id = x.id WHERE x.chat = ?1";
  const std::string carried = fmt::format(
      "(orig.id IS NULL OR cur.id IS NOT NULL) AND NOT EXISTS (SELECT 1 FROM message_removals r WHERE r.chat = ?2 "
      "AND r.id = x.id AND r.account = {})",
      kMe);
  const std::string mark =
      fmt::format("({} AND (cur.id IS NULL OR {} IS NOT 'revoked'))", carried, kind_of("cur.content"));
  auto both = [&](sql::Statement& s) { s.bind_text(source).bind_text(target); };
  TRY(exec(conn_,
           fmt::format("INSERT INTO stars (chat, id, starred, starred_at) SELECT ?2, x.id, x.starred, x.starred_at "
                       "FROM stars x {} AND (x.starred = 0 OR {}) ON CONFLICT(chat, id) DO UPDATE SET starred = "
                       "excluded.starred, starred_at = excluded.starred_at WHERE excluded.starred_at > "
                       "stars.starred_at",
                       joins, mark),
           both));
  TRY(exec(conn_,
           fmt::format("INSERT INTO message_pins (chat, id, pinned, pinned_at, expires_at, by_me, sender) SELECT ?2, "
                       "x.id, x.pinned, x.pinned_at, x.expires_at, x.by_me, x.sender FROM message_pins x {} AND "
                       "(x.pinned = 0 OR {}) ON CONFLICT(chat, id) DO UPDATE SET pinned = excluded.pinned, pinned_at "
                       "= excluded.pinned_at, expires_at = excluded.expires_at, by_me = excluded.by_me, sender = "
                       "excluded.sender WHERE excluded.pinned_at > message_pins.pinned_at",
                       joins, mark),
           both));
  TRY(exec(conn_, "DELETE FROM message_pins WHERE chat = ?1", [&](sql::Statement& s) { s.bind_text(source); }));
  TRY(exec(conn_,
           fmt::format("INSERT OR IGNORE INTO motion_clips (chat, parent, sender, raw) SELECT ?2, x.id, CASE WHEN "
                       "x.sender IN (?1, ?2) AND cur.sender IN (?1, ?2) THEN cur.sender WHEN x.sender = ?1 AND cur.id "
                       "IS NULL THEN ?2 ELSE x.sender END, x.raw FROM (SELECT chat, parent AS id, sender, raw FROM "
                       "motion_clips) x {} AND {} AND (cur.id IS NULL OR {} IS 'image')",
                       joins, carried, kind_of("cur.content")),
           both));
  TRY(exec(conn_,
           "UPDATE messages SET content = json_set(content, '$.motion', json('{}')) WHERE chat = ?1 AND "
           "json_valid(content) AND json_extract(content, '$.kind') = 'image' AND json_extract(content, '$.motion') "
           "IS NULL AND EXISTS (SELECT 1 FROM motion_clips c WHERE c.chat = messages.chat AND c.parent = messages.id "
           "AND c.sender = messages.sender)",
           [&](sql::Statement& s) { s.bind_text(target); }));
  return {};
}

Result<bool> Archive::merge_lid_chat(std::string_view lid, std::string_view number) {
  const std::string l = std::string(lid) + "@lid";
  const std::string p = std::string(number) + "@s.whatsapp.net";
  auto both = [&](sql::Statement& s) { s.bind_text(l).bind_text(p); };
  auto run_both = [&](std::string_view text) -> Result<std::int64_t> { return exec(conn_, text, both); };
  auto run_l = [&](std::string_view text) -> Result<std::int64_t> {
    return exec(conn_, text, [&](sql::Statement& s) { s.bind_text(l); });
  };
  return in_batch([&]() -> Result<bool> {
    // Group receipts addressed to the LID, then the LID chat's own receipts.
    TRY(run_both(
        "INSERT INTO group_receipts (chat, id, recipient, expected, status, delivered_at, read_at, played_at) SELECT "
        "chat, id, ?2, expected, status, delivered_at, read_at, played_at FROM group_receipts WHERE recipient = ?1 ON "
        "CONFLICT(chat, id, recipient) DO UPDATE SET expected = MAX(expected, excluded.expected), status = "
        "MAX(status, excluded.status), delivered_at = COALESCE(MIN(delivered_at, excluded.delivered_at), "
        "delivered_at, excluded.delivered_at), read_at = COALESCE(MIN(read_at, excluded.read_at), read_at, "
        "excluded.read_at), played_at = COALESCE(MIN(played_at, excluded.played_at), played_at, excluded.played_at)"));
    TRY(run_l("DELETE FROM group_receipts WHERE recipient = ?1"));
    TRY(run_both(
        "INSERT OR IGNORE INTO group_receipts (chat, id, recipient, expected, status, delivered_at, read_at, "
        "played_at) SELECT ?2, id, recipient, expected, status, delivered_at, read_at, played_at FROM group_receipts "
        "WHERE chat = ?1"));
    TRY(run_l("DELETE FROM group_receipts WHERE chat = ?1"));

    TRY_ASSIGN(moved_favorite, run_both("UPDATE OR IGNORE favorites SET chat = ?2 WHERE chat = ?1"));
    TRY(run_l("DELETE FROM favorites WHERE chat = ?1"));
    TRY(run_both("UPDATE favorite_changes SET chat = ?2 WHERE chat = ?1"));
    TRY(exec(conn_, "INSERT INTO lids (lid, pn) VALUES (?1, ?2) ON CONFLICT(lid) DO UPDATE SET pn = excluded.pn",
             [&](sql::Statement& s) { s.bind_text(lid).bind_text(number); }));

    TRY(
        run_both("INSERT INTO chat_removals (chat, through) SELECT ?2, through FROM chat_removals WHERE chat = ?1 ON "
                 "CONFLICT(chat) DO UPDATE SET through = MAX(through, excluded.through)"));
    TRY(run_both(
        "INSERT INTO message_removals (account, chat, id) SELECT account, chat, id FROM pending_message_removals "
        "WHERE chat IN (?1, ?2) AND confirmed = 1 AND account = (SELECT value FROM meta WHERE key = 'me_pn') ON "
        "CONFLICT(chat, id) DO UPDATE SET account = excluded.account"));
    const std::string removals_across = fmt::format(
        "INSERT INTO message_removals (account, chat, id) SELECT account, ?2, id FROM message_removals WHERE chat = "
        "?1 AND account = {} ON CONFLICT(chat, id) DO UPDATE SET account = excluded.account",
        kMe);
    TRY(run_both(removals_across));
    TRY(exec(conn_, removals_across, [&](sql::Statement& s) { s.bind_text(p).bind_text(l); }));
    TRY(run_both(
        "INSERT INTO pending_message_removals (account, chat, id, confirmed) SELECT account, ?2, id, confirmed FROM "
        "pending_message_removals WHERE chat = ?1 ON CONFLICT(chat, id) DO UPDATE SET confirmed = CASE WHEN account "
        "= excluded.account THEN MAX(confirmed, excluded.confirmed) ELSE 0 END, account = excluded.account"));
    TRY(run_l("DELETE FROM pending_message_removals WHERE chat = ?1"));

    // Apply the removals to both chats.
    auto reversed = [&](sql::Statement& s) { s.bind_text(p).bind_text(l); };
    TRY_ASSIGN(deleted, exec(conn_,
                             fmt::format("DELETE FROM messages WHERE chat IN (?1, ?2) AND id IN (SELECT id FROM "
                                         "message_removals WHERE chat = ?1 AND account = {})",
                                         kMe),
                             reversed));
    TRY(exec(conn_,
             fmt::format("DELETE FROM pending_message_removals WHERE chat IN (?1, ?2) AND id IN (SELECT id FROM "
                         "message_removals WHERE chat = ?1 AND account = {})",
                         kMe),
             reversed));

    auto exists = conn_.prepare("SELECT EXISTS(SELECT 1 FROM chats WHERE id = ?1)");
    if (!exists) return std::unexpected(std::move(exists).error());
    exists->bind_text(l);
    TRY_ASSIGN(had_row, lift(exists->first([](const sql::Row& r) { return r.boolean(0); })));
    const bool l_row = had_row.value_or(false);

    TRY(run_both(
        "INSERT OR IGNORE INTO chats (id, name, kind, last_activity, unread, archived, pinned, muted_until, pinned_at, "
        "group_subject_known) SELECT ?2, name, kind, last_activity, unread, archived, pinned, muted_until, pinned_at, "
        "group_subject_known FROM chats WHERE id = ?1"));

    TRY_ASSIGN(pairs, differing_copies(l, p));
    TRY(run_both(message_copy(
        "SELECT ?2, id, sender, sender_name, from_me, timestamp, content, status, quoted, reactions, edited, raw, "
        "thumbnail, mentions, forwarded, delivered_at, read_at, history_order, broadcast_list FROM messages WHERE "
        "chat = ?1 AND timestamp > COALESCE((SELECT through FROM chat_removals WHERE chat = ?2), -1)")));
    TRY(merge_marks(l, p));
    TRY(reconcile_copies(p, pairs, false));

    TRY(
        run_both("INSERT OR IGNORE INTO polls (chat, id, creator, secret) SELECT ?2, id, creator, secret FROM polls "
                 "WHERE chat = ?1"));
    TRY(run_both("INSERT OR IGNORE INTO poll_history (chat, id) SELECT ?2, id FROM poll_history WHERE chat = ?1"));
    TRY(run_both(vote_copy("chat = ?1")));
    TRY(
        run_both("INSERT OR IGNORE INTO local_chat_labels (chat, label) SELECT ?2, label FROM local_chat_labels "
                 "WHERE chat = ?1"));
    TRY(run_both(
        "INSERT INTO drafts (chat, text, updated_at) SELECT ?2, text, updated_at FROM drafts WHERE chat = ?1 ON "
        "CONFLICT(chat) DO UPDATE SET text = excluded.text, updated_at = excluded.updated_at WHERE "
        "excluded.updated_at > drafts.updated_at"));

    auto three = [&](sql::Statement& s) { s.bind_text(l).bind_text(p).bind_text(number); };
    // Each synchronised setting: the LID's when its change is dated and not older; the later date stays.
    TRY_ASSIGN(settings_written,
               exec(conn_,
                    "INSERT INTO chats (id, name, kind, pinned, pinned_at, pin_updated_at, muted_until, "
                    "mute_updated_at, locked, lock_updated_at, archived, archive_updated_at) SELECT ?2, ?3, 'direct', "
                    "pinned, pinned_at, pin_updated_at, muted_until, mute_updated_at, locked, lock_updated_at, "
                    "archived, archive_updated_at FROM chats WHERE id = ?1 AND (pin_updated_at IS NOT NULL OR "
                    "mute_updated_at IS NOT NULL OR lock_updated_at IS NOT NULL OR archive_updated_at IS NOT NULL OR "
                    "locked) ON CONFLICT(id) DO UPDATE SET "
                    "pinned = CASE WHEN excluded.pin_updated_at >= COALESCE(chats.pin_updated_at, -1) THEN "
                    "excluded.pinned ELSE chats.pinned END, "
                    "pinned_at = CASE WHEN excluded.pin_updated_at >= COALESCE(chats.pin_updated_at, -1) THEN "
                    "excluded.pinned_at ELSE chats.pinned_at END, "
                    "muted_until = CASE WHEN excluded.mute_updated_at >= COALESCE(chats.mute_updated_at, -1) THEN "
                    "excluded.muted_until ELSE chats.muted_until END, "
                    "locked = CASE WHEN excluded.lock_updated_at >= COALESCE(chats.lock_updated_at, -1) THEN "
                    "excluded.locked WHEN excluded.lock_updated_at IS NULL AND chats.lock_updated_at IS NULL THEN "
                    "MAX(chats.locked, excluded.locked) ELSE chats.locked END, "
                    "archived = CASE WHEN excluded.archive_updated_at >= COALESCE(chats.archive_updated_at, -1) THEN "
                    "excluded.archived ELSE chats.archived END, "
                    "pin_updated_at = NULLIF(MAX(COALESCE(chats.pin_updated_at, -1), "
                    "COALESCE(excluded.pin_updated_at, -1)), -1), "
                    "mute_updated_at = NULLIF(MAX(COALESCE(chats.mute_updated_at, -1), "
                    "COALESCE(excluded.mute_updated_at, -1)), -1), "
                    "lock_updated_at = NULLIF(MAX(COALESCE(chats.lock_updated_at, -1), "
                    "COALESCE(excluded.lock_updated_at, -1)), -1), "
                    "archive_updated_at = NULLIF(MAX(COALESCE(chats.archive_updated_at, -1), "
                    "COALESCE(excluded.archive_updated_at, -1)), -1)",
                    three));

    if (l_row) {
      TRY(exec(conn_,
               "UPDATE chats SET name = CASE WHEN chats.name = '' OR chats.name = ?3 THEN l.name ELSE chats.name END, "
               "last_activity = MAX(chats.last_activity, l.last_activity), unread = MAX(chats.unread, l.unread), "
               "history_start = MAX(chats.history_start, COALESCE(l.history_start, 0)), "
               "marked_unread = MAX(chats.marked_unread, COALESCE(l.marked_unread, 0)), "
               "read_through = COALESCE(MAX(chats.read_through, l.read_through), chats.read_through, l.read_through), "
               "pending_read = COALESCE(MAX(chats.pending_read, l.pending_read), chats.pending_read, l.pending_read), "
               "pending_unread = COALESCE(MAX(chats.pending_unread, l.pending_unread), chats.pending_unread, "
               "l.pending_unread), "
               "ephemeral_setting_timestamp = COALESCE(MAX(chats.ephemeral_setting_timestamp, "
               "l.ephemeral_setting_timestamp), chats.ephemeral_setting_timestamp, l.ephemeral_setting_timestamp), "
               "ephemeral_expiration = CASE WHEN l.ephemeral_setting_timestamp IS NOT NULL AND "
               "(chats.ephemeral_setting_timestamp IS NULL OR chats.ephemeral_setting_timestamp <= "
               "l.ephemeral_setting_timestamp) THEN l.ephemeral_expiration ELSE chats.ephemeral_expiration END, "
               "notification_sound = COALESCE(chats.notification_sound, l.notification_sound), "
               "voice_speed = COALESCE(chats.voice_speed, l.voice_speed) "
               "FROM (SELECT * FROM chats WHERE id = ?1) AS l WHERE chats.id = ?2",
               three));
    }
    TRY(delete_chat_rows(l));
    TRY(run_l("DELETE FROM chats WHERE id = ?1"));
    return deleted > 0 || settings_written > 0 || moved_favorite > 0 || l_row;
  });
}

Result<std::vector<std::pair<std::string, std::string>>> Archive::broadcast_chat_senders() {
  // A list chat with an own message is one the account sends to itself, and stays.
  auto stmt = conn_.prepare(
      "SELECT m.chat, m.sender FROM messages m LEFT JOIN chats c ON c.id = m.chat WHERE m.chat LIKE '%@broadcast' "
      "AND m.chat <> 'status@broadcast' AND COALESCE(c.locked, 0) = 0 AND NOT EXISTS (SELECT 1 FROM messages o "
      "WHERE o.chat = m.chat AND o.from_me = 1) GROUP BY m.chat, m.sender ORDER BY m.chat, m.sender");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  return lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<std::pair<std::string, std::string>> {
    auto chat = strict_text(r, 0);
    if (!chat) return std::unexpected(std::move(chat).error());
    auto sender = strict_text(r, 1);
    if (!sender) return std::unexpected(std::move(sender).error());
    return std::pair{std::move(*chat), std::move(*sender)};
  }));
}

Result<std::pair<std::int64_t, std::int64_t>> Archive::split_broadcast_chat(std::string_view list,
                                                                            std::span<const BroadcastMove> moves) {
  using Outcome = std::pair<std::int64_t, std::int64_t>;
  auto on_list = [&](sql::Statement& s) { s.bind_text(list); };
  auto scalar = [&](std::string_view text, const std::function<void(sql::Statement&)>& bind) -> Result<std::int64_t> {
    auto stmt = conn_.prepare(text);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    bind(*stmt);
    TRY_ASSIGN(v, lift(stmt->first([](const sql::Row& r) { return r.i64(0); })));
    return v.value_or(0);
  };
  return in_batch([&]() -> Result<Outcome> {
    TRY_ASSIGN(present, scalar("SELECT EXISTS(SELECT 1 FROM messages WHERE chat = ?1)", on_list));
    TRY_ASSIGN(own, scalar("SELECT EXISTS(SELECT 1 FROM messages WHERE chat = ?1 AND from_me = 1)", on_list));
    if (present == 0 || own != 0) return Outcome{0, 0};

    auto unread_stmt = conn_.prepare(
        "SELECT id FROM messages WHERE chat = ?1 ORDER BY timestamp DESC, COALESCE(history_order, "
        "9223372036854775807) DESC, rowid DESC LIMIT COALESCE((SELECT unread FROM chats WHERE id = ?1), 0)");
    if (!unread_stmt) return std::unexpected(std::move(unread_stmt).error());
    unread_stmt->bind_text(list);
    TRY_ASSIGN(unread_list, lift(unread_stmt->collect([](const sql::Row& r) { return strict_text(r, 0); })));
    const std::set<std::string> unread_ids(unread_list.begin(), unread_list.end());
    std::int64_t budget = static_cast<std::int64_t>(unread_ids.size());
    std::int64_t moved = 0;

    for (const auto& move : moves) {
      struct Candidate {
        std::string id;
        std::int64_t timestamp = 0;
        bool held = false;
      };
      auto pick = conn_.prepare(fmt::format(
          "SELECT m.id, m.timestamp, EXISTS(SELECT 1 FROM messages d WHERE d.chat = ?2 AND d.id = m.id) FROM "
          "messages m WHERE m.chat = ?1 AND m.sender = ?3 AND m.timestamp > COALESCE((SELECT through FROM "
          "chat_removals WHERE chat = ?2), -1) AND m.timestamp > COALESCE((SELECT through FROM chat_removals WHERE "
          "chat = ?1), -1) AND NOT EXISTS (SELECT 1 FROM message_removals r WHERE r.chat = ?2 AND r.id = m.id AND "
          "r.account = {0}) AND NOT EXISTS (SELECT 1 FROM pending_message_removals p WHERE p.chat = ?2 AND p.id = "
          "m.id AND p.confirmed = 1 AND p.account = (SELECT value FROM meta WHERE key = 'me_pn')) AND NOT EXISTS "
          "(SELECT 1 FROM message_removals r WHERE r.chat = ?1 AND r.id = m.id AND r.account = {0}) AND NOT EXISTS "
          "(SELECT 1 FROM pending_message_removals p WHERE p.chat = ?1 AND p.id = m.id) ORDER BY m.timestamp, "
          "m.rowid",
          kMe));
      if (!pick) return std::unexpected(std::move(pick).error());
      pick->bind_text(list).bind_text(move.chat).bind_text(move.sender);
      TRY_ASSIGN(candidates, lift(pick->collect([](const sql::Row& r) -> archive_internal::SqlResult<Candidate> {
                   auto id = strict_text(r, 0);
                   if (!id) return std::unexpected(std::move(id).error());
                   auto ts = strict_i64(r, 1);
                   if (!ts) return std::unexpected(std::move(ts).error());
                   auto held = r.boolean(2);
                   if (!held) return std::unexpected(std::move(held).error());
                   return Candidate{std::move(*id), *ts, *held};
                 })));
      if (candidates.empty()) continue;
      std::vector<std::string> ids;
      for (const auto& c : candidates) ids.push_back(c.id);
      const std::string set = json_ids(ids);
      auto three = [&](sql::Statement& s) { s.bind_text(list).bind_text(move.chat).bind_text(set); };

      TRY(exec(conn_, "INSERT OR IGNORE INTO chats (id, name, kind) VALUES (?1, ?2, ?3)", [&](sql::Statement& s) {
        s.bind_text(move.chat).bind_text(move.name).bind_text(ChatKind::for_chat_id(move.chat).text());
      }));
      TRY_ASSIGN(read_through_at, read_through(move.chat));
      std::int64_t added_unread = 0;
      std::int64_t were_unread = 0;
      for (const auto& c : candidates) {
        if (!unread_ids.contains(c.id)) continue;
        ++were_unread;
        if (!c.held && (!read_through_at || c.timestamp >= *read_through_at)) ++added_unread;
      }
      budget = std::max<std::int64_t>(0, budget - were_unread);

      for (const auto& [table, columns] :
           {std::pair{"polls", "id, creator, secret"}, std::pair{"poll_history", "id"}}) {
        TRY(exec(conn_,
                 fmt::format("INSERT OR IGNORE INTO {0} (chat, {1}) SELECT ?2, {1} FROM {0} WHERE chat = ?1 AND id IN "
                             "(SELECT value FROM json_each(?3))",
                             table, columns),
                 three));
      }
      TRY(exec(conn_,
               "INSERT INTO stars (chat, id, starred, starred_at) SELECT ?2, id, starred, starred_at FROM stars WHERE "
               "chat = ?1 AND id IN (SELECT value FROM json_each(?3)) ON CONFLICT(chat, id) DO UPDATE SET starred = "
               "excluded.starred, starred_at = excluded.starred_at WHERE excluded.starred_at > stars.starred_at",
               three));
      TRY(exec(conn_, vote_copy("chat = ?1 AND poll IN (SELECT value FROM json_each(?3))"), three));
      TRY(exec(
          conn_,
          "INSERT OR IGNORE INTO motion_clips (chat, parent, sender, raw) SELECT ?2, parent, CASE WHEN sender = "
          "?4 THEN ?2 ELSE sender END, raw FROM motion_clips WHERE chat = ?1 AND parent IN (SELECT value FROM "
          "json_each(?3))",
          [&](sql::Statement& s) { s.bind_text(list).bind_text(move.chat).bind_text(set).bind_text(move.sender); }));

      TRY_ASSIGN(all_pairs, differing_copies(list, move.chat));
      const std::set<std::string> id_set(ids.begin(), ids.end());
      std::vector<CopyPair> pairs;
      for (auto& pair : all_pairs) {
        if (id_set.contains(pair.id)) pairs.push_back(std::move(pair));
      }
      // An incoming message in a direct chat has the chat's key as its sender.
      TRY(exec(conn_,
               message_copy("SELECT ?2, id, ?2, sender_name, from_me, timestamp, content, status, quoted, reactions, "
                            "edited, raw, thumbnail, mentions, forwarded, delivered_at, read_at, history_order, ?1 "
                            "FROM messages WHERE chat = ?1 AND id IN (SELECT value FROM json_each(?3))"),
               three));
      TRY(reconcile_copies(move.chat, pairs, true));
      TRY(exec(conn_,
               "UPDATE chats SET last_activity = MAX(last_activity, COALESCE((SELECT MAX(timestamp) FROM messages "
               "WHERE chat = ?1), 0)), unread = unread + ?2 WHERE id = ?1",
               [&](sql::Statement& s) { s.bind_text(move.chat).bind_i64(added_unread); }));
      for (const auto& id : ids) TRY(delete_message_pin(list, id));
      TRY_ASSIGN(deleted,
                 exec(conn_, "DELETE FROM messages WHERE chat = ?1 AND id IN (SELECT value FROM json_each(?2))",
                      [&](sql::Statement& s) { s.bind_text(list).bind_text(set); }));
      moved += deleted;
    }

    TRY_ASSIGN(left, scalar("SELECT COUNT(*) FROM messages WHERE chat = ?1", on_list));
    if (left == 0) {
      TRY(delete_chat_rows(list));
      for (const char* text : {"DELETE FROM message_pins WHERE chat = ?1", "DELETE FROM favorites WHERE chat = ?1",
                               "DELETE FROM chats WHERE id = ?1"}) {
        TRY(exec(conn_, text, on_list));
      }
    } else if (moved > 0) {
      TRY(exec(conn_,
               "UPDATE chats SET unread = MIN(unread, ?2), last_activity = COALESCE((SELECT MAX(timestamp) FROM "
               "messages WHERE chat = ?1), last_activity) WHERE id = ?1",
               [&](sql::Statement& s) { s.bind_text(list).bind_i64(budget); }));
    }
    return Outcome{moved, left};
  });
}

}  // namespace velmora::archive
