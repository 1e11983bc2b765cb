#include <limits>

#include "internal/rows.h"
#include "internal/support.h"
#include "velmora/archive/archive.h"

namespace velmora::archive {

using archive_internal::exec;
using archive_internal::lift;
using archive_internal::strict_i64;
using archive_internal::strict_opt_blob;
using archive_internal::strict_opt_text;
using archive_internal::strict_text;

namespace {

// "[0,2]": the positions in decimal, comma-separated, no spaces; "[]" for none.
std::string choices_text(std::span<const std::uint32_t> choices) {
  std::string out = "[";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(choices[i]);
  }
  out += ']';
  return out;
}

// The stored choices text; one that is not such an array reads as no choices.
std::optional<std::vector<std::uint32_t>> parse_choices(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<std::uint32_t> out;
  const std::string_view body = text.substr(1, text.size() - 2);
  if (body.empty()) return out;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    const std::size_t comma = std::min(body.find(',', pos), body.size());
    const std::string_view item = body.substr(pos, comma - pos);
    if (item.empty() || item.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : item) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    out.push_back(static_cast<std::uint32_t>(v));
    pos = comma + 1;
  }
  return out;
}

constexpr std::string_view kVoteColumns = "chat, poll, voter, sender, update_id, at, from_me, choices, encrypted";

archive_internal::SqlResult<PollVote> read_vote(const sql::Row& r) {
  PollVote v;
  std::string* texts[] = {&v.chat, &v.poll, &v.voter, &v.sender, &v.update_id};
  for (int col = 0; col < 5; ++col) {
    auto t = strict_text(r, col);
    if (!t) return std::unexpected(std::move(t).error());
    *texts[col] = std::move(*t);
  }
  auto at = strict_i64(r, 5);
  if (!at) return std::unexpected(std::move(at).error());
  auto from_me = strict_i64(r, 6);
  if (!from_me) return std::unexpected(std::move(from_me).error());
  auto choices = strict_opt_text(r, 7);
  if (!choices) return std::unexpected(std::move(choices).error());
  auto encrypted = strict_opt_blob(r, 8);
  if (!encrypted) return std::unexpected(std::move(encrypted).error());
  v.at = *at;
  v.from_me = *from_me != 0;
  if (*choices) v.choices = parse_choices(**choices);
  v.encrypted = std::move(*encrypted);
  return v;
}

}  // namespace

Result<void> Archive::insert_poll(std::string_view chat, std::string_view id, std::string_view creator,
                                  std::span<const std::uint8_t> secret) {
  TRY(exec(conn_,
           "INSERT INTO polls (chat, id, creator, secret) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(chat, id) DO NOTHING",
           [&](sql::Statement& s) { s.bind_text(chat).bind_text(id).bind_text(creator).bind_blob(secret); }));
  return {};
}

Result<std::optional<std::pair<std::string, std::vector<std::uint8_t>>>> Archive::poll_creator_secret(
    std::string_view chat, std::string_view id) {
  using Pair = std::pair<std::string, std::vector<std::uint8_t>>;
  auto stmt = conn_.prepare("SELECT creator, secret FROM polls WHERE chat = ?1 AND id = ?2");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(id);
  return lift(stmt->first([](const sql::Row& r) -> archive_internal::SqlResult<Pair> {
    auto creator = strict_text(r, 0);
    if (!creator) return std::unexpected(std::move(creator).error());
    auto secret = strict_opt_blob(r, 1);
    if (!secret) return std::unexpected(std::move(secret).error());
    return Pair{std::move(*creator), secret->value_or(std::vector<std::uint8_t>{})};
  }));
}

Result<void> Archive::mark_poll_history(std::string_view chat, std::string_view id) {
  TRY(exec(conn_, "INSERT OR IGNORE INTO poll_history (chat, id) VALUES (?1, ?2)",
           [&](sql::Statement& s) { s.bind_text(chat).bind_text(id); }));
  return {};
}

Result<bool> Archive::has_poll_history(std::string_view chat, std::string_view id) {
  auto stmt = conn_.prepare("SELECT EXISTS(SELECT 1 FROM poll_history WHERE chat = ?1 AND id = ?2)");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(id);
  TRY_ASSIGN(row, lift(stmt->first([](const sql::Row& r) { return strict_i64(r, 0); })));
  return row.value_or(0) != 0;
}

Result<bool> Archive::upsert_poll_vote(const PollVote& vote) {
  TRY_ASSIGN(n, exec(conn_,
                     "INSERT INTO poll_votes (chat, poll, voter, sender, update_id, at, from_me, choices, encrypted) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(chat, poll, voter) DO UPDATE SET "
                     "sender = excluded.sender, update_id = excluded.update_id, at = excluded.at, from_me = "
                     "excluded.from_me, choices = excluded.choices, encrypted = excluded.encrypted, attempted = 0 "
                     "WHERE (excluded.at, excluded.update_id) > (poll_votes.at, poll_votes.update_id) OR "
                     "((excluded.at, excluded.update_id) = (poll_votes.at, poll_votes.update_id) AND "
                     "poll_votes.choices IS NULL AND excluded.choices IS NOT NULL)",
                     [&](sql::Statement& s) {
                       s.bind_text(vote.chat).bind_text(vote.poll).bind_text(vote.voter).bind_text(vote.sender);
                       s.bind_text(vote.update_id).bind_i64(vote.at).bind_bool(vote.from_me);
                       if (vote.choices) {
                         s.bind_text(choices_text(*vote.choices));
                       } else {
                         s.bind_null();
                       }
                       s.bind_opt_blob(vote.encrypted);
                     }));
  return n > 0;
}

Result<std::vector<PollVote>> Archive::poll_votes(std::string_view chat, std::string_view poll) {
  auto stmt = conn_.prepare("SELECT " + std::string(kVoteColumns) +
                            " FROM poll_votes WHERE chat = ?1 AND poll = ?2 ORDER BY at, update_id");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(poll);
  return lift(stmt->collect(read_vote));
}

Result<std::vector<PollVote>> Archive::pending_poll_votes(std::int64_t limit) {
  auto stmt = conn_.prepare(
      "SELECT v.chat, v.poll, v.voter, v.sender, v.update_id, v.at, v.from_me, v.choices, v.encrypted FROM "
      "poll_votes v JOIN polls p ON p.chat = v.chat AND p.id = v.poll JOIN messages m ON m.chat = v.chat AND m.id "
      "= v.poll WHERE v.choices IS NULL AND v.encrypted IS NOT NULL AND v.attempted = 0 AND "
      "json_extract(m.content, '$.kind') = 'poll' ORDER BY v.at LIMIT ?1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_i64(limit);
  return lift(stmt->collect(read_vote));
}

Result<void> Archive::mark_poll_vote_attempted(const PollVote& vote) {
  TRY(exec(conn_,
           "UPDATE poll_votes SET attempted = 1 WHERE chat = ?1 AND poll = ?2 AND voter = ?3 AND at = ?4 AND "
           "update_id = ?5",
           [&](sql::Statement& s) {
             s.bind_text(vote.chat).bind_text(vote.poll).bind_text(vote.voter).bind_i64(vote.at);
             s.bind_text(vote.update_id);
           }));
  return {};
}

Result<bool> Archive::set_poll_vote_choices(const PollVote& vote, std::span<const std::uint32_t> choices) {
  TRY_ASSIGN(n, exec(conn_,
                     "UPDATE poll_votes SET choices = ?6 WHERE chat = ?1 AND poll = ?2 AND voter = ?3 AND at = ?4 "
                     "AND update_id = ?5 AND choices IS NULL",
                     [&](sql::Statement& s) {
                       s.bind_text(vote.chat).bind_text(vote.poll).bind_text(vote.voter).bind_i64(vote.at);
                       s.bind_text(vote.update_id).bind_text(choices_text(choices));
                     }));
  return n > 0;
}

Result<void> Archive::reset_poll_vote_attempts() {
  TRY(exec(conn_, "UPDATE poll_votes SET attempted = 0 WHERE choices IS NULL", [](sql::Statement&) {}));
  return {};
}

Result<MessageAnchor> Archive::next_message_after(const StoredMessage& message) {
  auto stmt = conn_.prepare(
      "SELECT id, from_me, timestamp FROM messages WHERE chat = ?1 AND (timestamp, id) > (?2, ?3) ORDER BY "
      "timestamp, id LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(message.chat).bind_i64(message.timestamp).bind_text(message.id);
  TRY_ASSIGN(row, lift(stmt->first([](const sql::Row& r) -> archive_internal::SqlResult<MessageAnchor> {
               auto id = strict_text(r, 0);
               if (!id) return std::unexpected(std::move(id).error());
               auto from_me = strict_i64(r, 1);
               if (!from_me) return std::unexpected(std::move(from_me).error());
               auto timestamp = strict_i64(r, 2);
               if (!timestamp) return std::unexpected(std::move(timestamp).error());
               return MessageAnchor{std::move(*id), *from_me != 0, *timestamp};
             })));
  if (row) return std::move(*row);
  const std::int64_t next =
      message.timestamp == std::numeric_limits<std::int64_t>::max() ? message.timestamp : message.timestamp + 1;
  return MessageAnchor{"", false, next};
}

}  // namespace velmora::archive
