#include "orvalis/client/pending_inbound_probe.h"

#include <orvalis/store/protocol_backend.h>
#include <zadazi/base/service_values.h>
#include <zadazi/binary/jid.h>
#include <zadazi/crypto/digest.h>

#include <string_view>

namespace orvalis::client {

namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

constexpr std::uint64_t kProbeBound = 5;
constexpr std::string_view kProbeId = "probe";
constexpr std::string_view kProbePayload = "probe";

constexpr std::string_view kInsertRefused = "pending-inbound conditional insert did not apply";
constexpr std::string_view kNoRoundTrip = "bounded pending-inbound CAS did not round-trip and clean up";

bool holds_probe(const store::PendingInboundRecord& record, const store::PayloadDigest& digest) {
  return record.payload == zadazi::base::Bytes::copy_from(kProbePayload) && record.digest == digest;
}

}  // namespace

zadazi::runtime::Task<std::expected<void, std::string>> probe_pending_inbound(
    std::shared_ptr<const store::ProtocolBackend> store) {
  using Failed = std::unexpected<std::string>;
  // Placeholder addresses no real chat uses.
  const store::PendingInboundKey key{Jid::from_user_and_server("0", JidServer::Group).to_string(),
                                     Jid("0", JidServer::Pn, 0, 1).to_string(), std::string(kProbeId)};
  const store::PendingInboundKey group_key{key.chat, Jid::from_user("0").to_string(), key.id};
  const auto payload = zadazi::base::Bytes::copy_from(kProbePayload);
  const store::PayloadDigest digest = zadazi::crypto::sha256(payload);

  auto before = co_await store->read_pending_inbound_bounded(key, kProbeBound, nullptr);
  if (!before) co_return Failed(before.error().message());
  // A row left by a probe that was interrupted is replaced like an empty slot, or no later build could
  // ever pass.
  const store::PayloadFingerprint expected = *before ? (*before)->digest : store::PayloadFingerprint();

  store::PendingInboundRecord row{payload, nullptr, digest};
  auto written = co_await store->replace_pending_inbound_if(key, expected, std::move(row), kProbeBound);
  if (!written) co_return Failed(written.error().message());
  if (*written != store::PendingCasOutcome::Applied) co_return Failed(std::string(kInsertRefused));

  auto read_back = co_await store->read_pending_inbound_bounded(key, kProbeBound, nullptr);
  if (!read_back) co_return Failed(read_back.error().message());
  auto group = co_await store->read_pending_inbound_group_bounded(group_key, kProbeBound, nullptr);
  if (!group) co_return Failed(group.error().message());
  const bool round_trip = *read_back && holds_probe(**read_back, digest) && *group &&
                          (*group)->stored_sender == key.sender && holds_probe((*group)->record, digest);

  // Deleted whatever the reads saw, so that a failed probe leaves no row either.
  auto deleted = co_await store->delete_pending_inbound_if(key, digest, nullptr, kProbeBound);
  if (!deleted) co_return Failed(deleted.error().message());
  if (!round_trip || *deleted != store::PendingCasOutcome::Applied) co_return Failed(std::string(kNoRoundTrip));
  // A delete that reports success must also have removed the row.
  auto after = co_await store->read_pending_inbound_bounded(key, kProbeBound, nullptr);
  if (!after) co_return Failed(after.error().message());
  if (*after) co_return Failed(std::string(kNoRoundTrip));
  co_return std::expected<void, std::string>{};
}

}  // namespace orvalis::client
