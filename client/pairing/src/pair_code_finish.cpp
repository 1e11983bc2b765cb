#include "orvalis/pair/pair_code_finish.h"

#include <zadazi/pairing/pair_code.h>
#include <zadazi/runtime/blocking.h>

#include "platform/log/log.h"

namespace orvalis::pair {
namespace {

constexpr std::string_view kTarget = "Client/PairCode";

bool timed_out(const client::IqError& e) {
  if (e.kind() == client::IqError::Kind::Timeout) return true;
  const auto* wait = e.wait_error();
  return e.kind() == client::IqError::Kind::Unclassified && wait &&
         wait->kind() == zadazi::iq::IqWaitError::Kind::Timeout;
}

}  // namespace

PairCodeFailedEvent pair_code_failed_event(const client::IqError& error) {
  const auto chain = zadazi::base::ErrorRef::of(error);
  PairCodeFailedEvent event{error.message(), client::classify_iq_error(chain), std::nullopt};
  if (const auto* server = client::find_server_error(chain)) event.backoff = server->backoff;
  return event;
}

Task<void> finish_pair_code(std::shared_ptr<PairCodeFinishHost> host, zadazi::pairing::PrimaryHello hello,
                            WaitingCode waiting) {
  auto code = host->waiting_code(hello.pairing_ref);
  if (!code || host->shutting_down()) co_return;

  // 131072 PBKDF2 rounds: off the runtime's workers.
  auto unwrap = [wrapped = hello.wrapped_primary_ephemeral, code = *code] {
    return zadazi::pairing::unwrap_primary_ephemeral_key(wrapped, code);
  };
  auto primary_ephemeral = co_await zadazi::runtime::run_blocking(host->runtime(), std::move(unwrap));
  if (!primary_ephemeral) co_return;  // the runtime is going away
  if (!*primary_ephemeral) {
    platform::log::error(kTarget, "Failed to decrypt primary ephemeral pub: {}", primary_ephemeral->error().message());
    co_return;
  }
  if (host->shutting_down()) co_return;

  const auto device = host->device_snapshot();
  const auto identity = zadazi::libsignal::curve::KeyPair::from_private(device->row.identity_key.private_key.array());
  auto bundle = zadazi::pairing::build_pair_code_key_bundle(waiting.ephemeral, **primary_ephemeral,
                                                            hello.primary_identity, identity);
  if (!bundle) {
    platform::log::error(kTarget, "Failed to prepare key bundle: {}", bundle.error().message());
    co_return;
  }
  co_await host->apply_device_command(persistence::cmd::SetAdvSecretKey{bundle->adv_secret});
  if (host->shutting_down()) co_return;

  auto finish = zadazi::pairing::build_companion_finish_iq(waiting.phone_digits, bundle->wrapped,
                                                           device->row.identity_key.public_key, hello.pairing_ref,
                                                           host->generate_request_id());
  auto reply = co_await host->send_iq(std::move(finish), kCompanionFinishTimeout);
  if (reply) {
    platform::log::info(kTarget, "Sent companion_finish, waiting for pair-success");
    host->watch_for_pair_success(waiting.pairing_ref, waiting.attempts);
    co_return;
  }
  if (timed_out(reply.error())) {
    platform::log::warn(kTarget,
                        "companion_finish went unanswered; leaving the pair-success timer to write the code off");
    host->watch_for_pair_success(waiting.pairing_ref, waiting.attempts);
    co_return;
  }
  platform::log::error(kTarget, "companion_finish failed: {}", reply.error().message());
  if (co_await host->write_off_pair_code(hello.pairing_ref, waiting.attempts)) {
    host->publish(pair_code_failed_event(reply.error()));
  }
}

}  // namespace orvalis::pair
