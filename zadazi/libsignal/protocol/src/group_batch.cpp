#include "zadazi/libsignal/protocol/group_batch.h"

#include <fmt/format.h>

namespace zadazi::libsignal::protocol {

namespace {
using K = SignalProtocolError::Kind;
constexpr std::int64_t kStatusLifetime = 86400;

bool expired_status(GroupBatchClient& client, const GroupEnvelope& env) {
  return env.chat_kind == ChatKind::StatusBroadcast && client.now_seconds() - env.server_timestamp > kStatusLifetime;
}
}  // namespace

DecryptFailureCode decrypt_failure_code(const SignalProtocolError& e) noexcept {
  switch (e.kind()) {
    case K::InvalidProtobufEncoding:
    case K::CiphertextTooShort:
    case K::LegacyCiphertextVersion:
    case K::UnrecognizedCiphertextVersion:
      return DecryptFailureCode::Malformed;
    case K::InvalidMessage:
    case K::InvalidSignature:
    case K::UnrecognizedMessageVersion:
      return DecryptFailureCode::InvalidMessage;
    case K::KeyAgreementFailed:
      return DecryptFailureCode::Crypto;
    case K::Crypto:
      return e.crypto_error() == CryptoError::BackendFailed ? DecryptFailureCode::Crypto : DecryptFailureCode::Other;
    case K::BackendError:
    case K::InvalidSenderKeySession:
      return DecryptFailureCode::Backend;
    case K::InvalidPersistedSession:
      return e.detail() == EngineError(EngineError::Code::ReceiverChainClosed).message() ? DecryptFailureCode::Other
                                                                                         : DecryptFailureCode::Backend;
    case K::SenderKeyStateMissing:
      return DecryptFailureCode::NoSenderKeyState;
    default:
      return DecryptFailureCode::Other;
  }
}

std::optional<RetryFollowUpCode> retry_follow_up_code(const SignalProtocolError& e) noexcept {
  switch (e.kind()) {
    case K::InvalidMessage:
    case K::UnrecognizedMessageVersion:
      return RetryFollowUpCode::InvalidMessage;
    case K::InvalidSenderKeySession:
      return RetryFollowUpCode::InvalidSenderKeySession;
    case K::InvalidSignature:
      return RetryFollowUpCode::InvalidSignature;
    case K::KeyAgreementFailed:
    case K::Crypto:
      if (e.crypto_error() == CryptoError::BackendFailed) return RetryFollowUpCode::CryptoBackend;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

Async<GroupBatchOutcome> decrypt_group_messages(GroupBatchClient& client, const GroupEnvelope& env,
                                                const std::vector<SkmsgEntry>& entries,
                                                std::optional<std::string> alternate_sender, bool log_failures) {
  GroupBatchOutcome out;
  if (entries.empty()) co_return out;
  if (env.status && env.chat_kind != ChatKind::Group && env.chat_kind != ChatKind::Broadcast &&
      env.chat_kind != ChatKind::StatusBroadcast) {
    for (const auto& e : entries) client.report_decrypt_failure(env, e, DecryptFailureCode::Refused);
    out.failure_code = 3;
    co_return out;
  }
  const core::SenderKeyName name(env.chat, env.sender);
  const bool status_batch = env.status || env.chat_kind == ChatKind::StatusBroadcast;
  out.status_undecrypted = status_batch;
  out.receipt_allowed = true;
  bool answered = false, processing_failed = false;
  const LogLevel failure_level = log_failures ? LogLevel::Warn : LogLevel::Debug;

  for (const auto& entry : entries) {
    client.log(LogLevel::Debug, fmt::format("Looking up sender key for group {} with sender address {} (from sender "
                                            "JID: {})",
                                            env.chat, env.sender, env.sender));
    Result<std::vector<std::uint8_t>> result =
        std::unexpected(SignalProtocolError::sender_key_state_missing(name.text()));
    {
      auto lock = co_await client.lock_sender_key(name);
      auto parsed = SenderKeyMessage::from_bytes(base::Bytes::copy_from(entry.ciphertext));
      if (!parsed) {
        result = std::unexpected(parsed.error());
      } else {
        auto loaded = co_await client.sender_keys().load_sender_key(name);
        if (!loaded) {
          result = std::unexpected(loaded.error());
        } else if (*loaded) {
          engine::SenderKeyRecord& record = **loaded;
          auto plain = engine::group_decrypt(record, entry.ciphertext, name.text(), client.crypto_provider());
          if (!plain) {
            result = std::unexpected(plain.error());
          } else {
            auto stored = co_await client.sender_keys().store_sender_key(name, std::move(record));
            if (!stored) {
              WipingBytes dropped(std::move(*plain));
              result = std::unexpected(stored.error());
            } else {
              result = std::move(*plain);
            }
          }
        }
      }
    }  // the name's lock is released before anything else waits

    if (result) {
      WipingBytes plaintext(std::move(*result));
      out.status_undecrypted = false;
      client.capture_plaintext(env, entry, plaintext.bytes);
      if (!co_await client.is_known_device(env)) {
        client.log(LogLevel::Debug,
                   fmt::format("[msg:{}] Unknown device {}, triggering device sync", env.message_id, env.sender));
        co_await client.trigger_device_sync(env.sender_user);
      }
      auto handled = co_await client.handle_decrypted_plaintext(env, plaintext.bytes, entry);
      if (!handled) {
        out.receipt_allowed = false;
        processing_failed = true;
        client.log(LogLevel::Warn, fmt::format("Failed processing group plaintext (batch): {}", handled.error()));
        client.report_decrypt_failure(env, entry, DecryptFailureCode::ProcessingFailed);
      } else {
        out.receipt_allowed = out.receipt_allowed && *handled;
        answered = answered || !*handled;
      }
      continue;
    }

    const SignalProtocolError& error = result.error();
    if (error.kind() == K::DuplicateMessage) {
      answered = true;
      client.log(LogLevel::Debug,
                 fmt::format("Skipping already-processed sender key message from {} in group {} (iteration {}, "
                             "counter {}). This is normal during reconnection.",
                             env.sender, env.chat, error.chain(), error.counter()));
      co_await client.recover_retained_message(env);
      continue;
    }
    if (error.kind() == K::SenderKeyStateMissing) {
      if (expired_status(client, env)) {
        client.publish_decrypt_failure(env, entry, DecryptFailureCode::NoSenderKeyState);
        client.log(LogLevel::Debug,
                   fmt::format("[msg:{}] Skipping retry for expired status from {}", env.message_id, env.sender));
        continue;
      }
      client.report_decrypt_failure(env, entry, DecryptFailureCode::NoSenderKeyState);
      const bool known = co_await client.is_known_device(env);
      const RetryFollowUpCode code =
          known ? RetryFollowUpCode::NoStateKnownDevice : RetryFollowUpCode::NoStateUnknownDevice;
      client.log(LogLevel::Debug, fmt::format("No sender key state for group message [msg:{}] from {}: {}. Sending "
                                              "retry receipt.",
                                              env.message_id, env.sender, error.message()));
      if (status_batch) {
        out.unknown_device = out.unknown_device || !known;
        out.deferred_retry_code = code;
        continue;
      }
      answered = true;
      if (!known) co_await client.trigger_device_sync(env.sender_user);
      co_await client.send_retry_receipt_task(env, alternate_sender, code, log_failures);
      continue;
    }
    const DecryptFailureCode failure = decrypt_failure_code(error);
    if (expired_status(client, env)) {
      client.publish_decrypt_failure(env, entry, failure);
      client.log(LogLevel::Debug, fmt::format("[msg:{}] Ignoring decrypt error for expired status from {}: {}",
                                              env.message_id, env.sender, error.message()));
      continue;
    }
    client.report_decrypt_failure(env, entry, failure);
    if (auto code = retry_follow_up_code(error)) {
      if (status_batch) {
        out.deferred_retry_code = *code;
        continue;
      }
      answered = true;
      client.log(failure_level, fmt::format("Group batch decrypt failed [msg:{}] for group {} sender {}: {}. Sending "
                                            "retry receipt.",
                                            env.message_id, name.group(), env.sender, error.message()));
      co_await client.send_retry_receipt_task(env, alternate_sender, *code, log_failures);
      continue;
    }
    client.log(failure_level, fmt::format("Group batch decrypt failed [msg:{}] for group {} sender {}: {}",
                                          env.message_id, name.group(), env.sender, error.message()));
    if (status_batch) {
      out.deferred_retry_code = RetryFollowUpCode::CryptoBackend;
      continue;
    }
    answered = true;
    co_await client.send_retry_receipt(env, log_failures);
    client.maybe_spawn_message_side_task(env, RetryFollowUpCode::Plain);
  }
  if (processing_failed && !answered) out.failure_code = 7;
  if (out.deferred_retry_code && answered && client.connection_conditions()) out.deferred_retry_code.reset();
  co_return out;
}

}  // namespace zadazi::libsignal::protocol
