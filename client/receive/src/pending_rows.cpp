#include "internal/pending_rows.h"

#include <boost/asio/awaitable.hpp>

#include "orvalis/receive/pending_journal.h"
#include "zadazi/binary/jid.h"
#include "zadazi/crypto/digest.h"

namespace orvalis::receive_internal {

namespace {

using receive::kPendingJournalBound;
using receive::PendingJournal;
using receive::PendingOccurrence;
using zadazi::base::Bytes;
using zadazi::runtime::Task;

bool in_group(const zadazi::stanza::MessageInfo& info) {
  using zadazi::binary::JidServer;
  return info.is_group || info.chat.server == JidServer::Group || info.chat.server == JidServer::Broadcast;
}

}  // namespace

store::PendingInboundKey pending_key(const zadazi::stanza::MessageInfo& info) {
  return store::PendingInboundKey{info.chat.to_string(),
                                  in_group(info) ? info.sender.to_non_ad_string() : info.sender.to_string(),
                                  std::string(info.id.view())};
}

Task<std::expected<HeldRow, std::string>> PendingRows::write(const zadazi::stanza::MessageInfo& info,
                                                             const Contents& contents) {
  HeldRow row{pending_key(info), std::nullopt};
  auto guard = co_await commit_lock_.lock();
  auto current = co_await backend_->read_pending_inbound_bounded(row.key, kPendingJournalBound, nullptr);
  if (!current) co_return std::unexpected(current.error().message());
  PendingJournal journal = PendingJournal::fresh();
  store::PayloadFingerprint expected;
  if (*current) {
    expected = (*current)->digest;
    auto decoded = PendingJournal::decode((*current)->payload);
    if (!decoded) co_return std::unexpected(decoded.error());
    journal = std::move(*decoded);
  }
  for (const auto& message : contents) {
    PendingOccurrence o;
    o.second = Bytes::from_vector(message_schema::encode(*message));
    o.first = o.second;
    if (auto merged = journal.merge_producer(std::move(o)); !merged) co_return std::unexpected(merged.error());
  }
  auto encoded = journal.encode();
  if (!encoded) co_return std::unexpected(encoded.error());
  row.digest = zadazi::crypto::sha256(encoded->span());
  // Named, not a temporary of the awaited call (g++ 12 destroys such temporaries twice).
  store::PendingInboundRecord replacement{std::move(*encoded), nullptr, row.digest};
  auto swapped =
      co_await backend_->replace_pending_inbound_if(row.key, expected, std::move(replacement), kPendingJournalBound);
  if (!swapped) co_return std::unexpected(swapped.error().message());
  if (*swapped != store::PendingCasOutcome::Applied)
    co_return std::unexpected(std::string("pending occurrence revision conflict"));
  co_return row;
}

Task<std::expected<std::optional<PendingRows::Found>, std::string>> PendingRows::read(
    const zadazi::stanza::MessageInfo& info) {
  Found found{HeldRow{pending_key(info), std::nullopt}, {}};
  auto guard = co_await commit_lock_.lock();
  auto current = co_await backend_->read_pending_inbound_bounded(found.row.key, kPendingJournalBound, nullptr);
  if (!current) co_return std::unexpected(current.error().message());
  if (!*current) co_return std::nullopt;
  found.row.digest = (*current)->digest;
  auto journal = PendingJournal::decode((*current)->payload);
  if (!journal) co_return std::unexpected(journal.error());
  for (const auto& o : journal->occurrences) {
    auto message = message_schema::decode<message_schema::Message>(o.second.span());
    if (!message) co_return std::unexpected(message.error().message());
    found.contents.push_back(std::make_shared<const message_schema::Message>(std::move(*message)));
  }
  co_return found;
}

Task<std::expected<void, std::string>> PendingRows::remove(const HeldRow& row) {
  auto guard = co_await commit_lock_.lock();
  auto deleted = co_await backend_->delete_pending_inbound_if(row.key, row.digest, nullptr, kPendingJournalBound);
  if (!deleted) co_return std::unexpected(deleted.error().message());
  if (*deleted != store::PendingCasOutcome::Applied)
    co_return std::unexpected(std::string("pending occurrence cleanup revision conflict"));
  co_return std::expected<void, std::string>();
}

}  // namespace orvalis::receive_internal
