// The switch of inbound processing from drain mode to live mode once the end of the offline backlog is
// durable, and the retry that gets it there when the end-of-drain commit failed: every 3 s the commit is
// tried again, for as long as the switch is still deferred, the client lives and its connection is the one
// that failed. The retry holds the client weakly.
#pragma once

#include <orvalis/persistence/commit_batch.h>
#include <zadazi/runtime/event.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "orvalis/core/client_event.h"

namespace orvalis::client {

class Client;

inline constexpr std::chrono::seconds kDrainRetryInterval{3};

// The held-back receipts sent, the receive path back in live mode, a fresh processing gate, every waiter of
// the transition woken. Cannot fail.
void complete_drain_to_live_transition(Client& client);

// Starts the retry of a failed end-of-drain commit and returns at once.
void spawn_drain_retry(Client& client);

// The commit batch's repeats dropped from a retained batch, counted by the client.
[[nodiscard]] persistence::RetainedBatch dedupe_retained(Client& client, persistence::RetainedBatch batch);
[[nodiscard]] std::uint64_t retained_duplicates(Client& client);

// A committed message as a Message event; without a message nothing is published and the envelope is let go.
void publish_committed_message(const Client& client, std::shared_ptr<const message_schema::Message> message,
                               std::shared_ptr<const zadazi::stanza::MessageInfo> envelope, std::uint32_t first_value,
                               std::uint32_t second_value);

// Notified at every completed switch to live mode.
[[nodiscard]] const zadazi::runtime::Event& drain_transition_event(Client& client);

}  // namespace orvalis::client
