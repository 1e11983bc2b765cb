// The application's inbound durability hooks, given to the client when it is built. While one is set, the
// receive path withholds a message's acknowledgement until the hook has accepted it, so the store must keep
// the pending-inbound journal (the builder probes it). The receive path calls them; the client only holds them.
#pragma once

#include <zadazi/base/bytes.h>
#include <zadazi/runtime/runtime.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace orvalis::client {

class Client;
// Owned by the receive path and the history-sync queue.
struct CommitSummary;
struct HistorySyncReceiptTarget;
struct HistorySyncSummary;

using HookResult = std::expected<void, std::string>;

// Told of every committed inbound batch before any of its messages is acknowledged; an error withholds the
// acknowledgements, so the server delivers the batch again.
class InboundDurabilityHook {
 public:
  virtual ~InboundDurabilityHook() = default;
  [[nodiscard]] virtual zadazi::runtime::Task<HookResult> commit(
      std::shared_ptr<Client> client, std::shared_ptr<const std::vector<CommitSummary>> summaries) = 0;
};

// Keeps history-sync chunks durable before their announcing message is acknowledged.
class HistorySyncDurabilityHook {
 public:
  virtual ~HistorySyncDurabilityHook() = default;
  [[nodiscard]] virtual zadazi::runtime::Task<HookResult> persist(const HistorySyncReceiptTarget& target,
                                                                  const HistorySyncSummary& summary,
                                                                  zadazi::base::Bytes inline_payload) = 0;
  [[nodiscard]] virtual zadazi::runtime::Task<HookResult> confirm_durable(const HistorySyncReceiptTarget& target,
                                                                          const HistorySyncSummary& summary,
                                                                          zadazi::base::Bytes payload) = 0;
};

// The two slots; either may be empty.
struct ClientDurabilityConfig {
  std::shared_ptr<InboundDurabilityHook> inbound;
  std::shared_ptr<HistorySyncDurabilityHook> history_sync;

  [[nodiscard]] bool any() const noexcept { return inbound != nullptr || history_sync != nullptr; }
};

}  // namespace orvalis::client
