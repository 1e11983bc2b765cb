// The Signal engine's five stores for one account. Sessions, identities and sender keys go through the
// account's SignalCache in front of the store; pre-keys and signed pre-keys go to the store directly.
// Keys, registration id and the current signed pre-key come from the device snapshot, pinned for the
// length of each operation. Every storage failure is the engine's backend error with a fixed label and
// the store's own text.
//
// Reservations: a session's raised counter reservation is written at once (persist_reservation), and
// rows carry the cache's instance, new for every run, so a record read back after a crash repairs its
// sending chain instead of reusing counters.
#pragma once

#include <orvalis/store/signal_backend.h>
#include <zadazi/libsignal/protocol/stores.h>
#include <zadazi/runtime/semaphore.h>
#include <zadazi/store/signal_cache.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "orvalis/persistence/backend_row_store.h"
#include "orvalis/persistence/persistence_manager.h"

namespace orvalis::persistence {

namespace lp = zadazi::libsignal::protocol;
namespace le = zadazi::libsignal::engine;
namespace lc = zadazi::libsignal::core;
namespace zl = zadazi::libsignal;

inline constexpr std::string_view kSignalAdapterLogTarget = "orvalis::store::signal_adapter";
inline constexpr std::string_view kSignedPreKeyRotationOwned = "signed pre-key rotation is owned by PersistenceManager";

// What every adapter of one run of the client shares.
struct SignalContext {
  std::shared_ptr<PersistenceManager> manager;
  std::shared_ptr<zadazi::store::SignalCache> cache;
  std::shared_ptr<const store::SignalBackend> backend;
  std::shared_ptr<zadazi::store::SignalRowStore> rows;  // the cache's rows (over `backend`)
};

// The context every adapter of one run shares.
[[nodiscard]] std::shared_ptr<const SignalContext> make_signal_context(
    std::shared_ptr<PersistenceManager> manager, std::shared_ptr<zadazi::store::SignalCache> cache,
    std::shared_ptr<const store::SignalBackend> backend);

class SignalAdapter final : public lp::SessionStore,
                            public lp::IdentityKeyStore,
                            public lp::PreKeyStore,
                            public lp::SignedPreKeyStore,
                            public lp::SenderKeyStore {
 public:
  explicit SignalAdapter(std::shared_ptr<const SignalContext> context) : context_(std::move(context)) {}

  // --- sessions ---
  lp::Async<lp::Result<std::optional<le::SessionRecord>>> load_session(const lp::ProtocolAddress& a) override;
  lp::Async<lp::Result<void>> store_session(const lp::ProtocolAddress& a, le::SessionRecord record) override;
  // One store round trip for every listed address the cache does not know yet.
  lp::Async<lp::Result<void>> prefetch_sessions(std::span<const lp::ProtocolAddress> addresses) override;
  lp::Async<lp::TryCheckout> checkout_session_wait(const lp::ProtocolAddress& a) override;
  lp::TryCheckout try_checkout_session(const lp::ProtocolAddress& a) override;
  lp::SyncCommitOutcome commit_checkout(const lp::ProtocolAddress& a, le::SessionRecord record, lp::CheckoutToken token,
                                        bool existed) override;
  lp::SyncCommitOutcome commit_checkout_with_prekey(const lp::ProtocolAddress& a, le::SessionRecord record,
                                                    lp::CheckoutToken token, bool existed, lp::CommitFlags flags,
                                                    std::uint32_t pre_key_id) override;
  void restore_checkout(const lp::ProtocolAddress& a, lp::CheckoutToken token) override;
  lp::Async<void> await_cache_idle() override;
  std::optional<bool> contains_session(const lp::ProtocolAddress& a) override;
  lp::Async<lp::Result<std::shared_ptr<const le::SessionRecord>>> load_session_shared(
      const lp::ProtocolAddress& a) override;
  lp::Async<lp::Result<void>> persist_reservation(const lp::ProtocolAddress& a) override;
  // Whether a record exists: the cache's answer, else a read of the row.
  lp::Async<lp::Result<bool>> has_session(const lp::ProtocolAddress& a);

  // --- identities (every identity is trusted; a change shows in the outcome of the save) ---
  lp::Async<lp::Result<zl::KeyPair>> get_identity_key_pair() override;
  lp::Async<lp::Result<std::uint32_t>> get_local_registration_id() override;
  lp::Async<lp::Result<lp::IdentityChange>> save_identity(const lp::ProtocolAddress& a, const zl::Key32& key) override;
  lp::Async<lp::Result<bool>> is_trusted_identity(const lp::ProtocolAddress& a, const zl::Key32& key,
                                                  std::uint32_t direction) override;
  lp::Async<lp::Result<std::optional<zl::Key32>>> get_identity(const lp::ProtocolAddress& a) override;
  lp::Result<std::optional<bool>> try_is_trusted_identity(const lp::ProtocolAddress& a, const zl::Key32& key,
                                                          std::uint32_t direction) override;
  lp::Result<std::optional<lp::IdentityChange>> try_save_identity(const lp::ProtocolAddress& a,
                                                                  const zl::Key32& key) override;

  // --- one-time and signed pre-keys ---
  lp::Async<lp::Result<le::PreKeyRecord>> load_pre_key(std::uint32_t id) override;
  // Always stored as not yet uploaded.
  lp::Async<lp::Result<void>> store_pre_key(std::uint32_t id, le::PreKeyRecord record) override;
  lp::Async<lp::Result<void>> remove_pre_key(std::uint32_t id) override;
  lp::Async<lp::Result<le::SignedPreKeyRecord>> load_signed_pre_key(std::uint32_t id) override;
  // Always refused: rotation belongs to the persistence manager.
  lp::Async<lp::Result<void>> save_signed_pre_key(std::uint32_t id, le::SignedPreKeyRecord record) override;

  // --- sender keys (a store stays in the cache until the next flush; one the cache has not seen in this form
  // counts as fresh, so the commit after the operation flushes at once) ---
  lp::Async<lp::Result<std::optional<le::SenderKeyRecord>>> load_sender_key(const lc::SenderKeyName& n) override;
  lp::Async<lp::Result<void>> store_sender_key(const lc::SenderKeyName& n, le::SenderKeyRecord record) override;
  // The lock of the name, and the lock of its setup (the name followed by "::setup"), both from the cache's
  // per-name table, which its own deletions take too.
  [[nodiscard]] std::shared_ptr<zadazi::runtime::AsyncMutex> sender_key_lock(const lc::SenderKeyName& n) const;
  [[nodiscard]] std::shared_ptr<zadazi::runtime::AsyncMutex> sender_key_setup_lock(const lc::SenderKeyName& n) const;

  [[nodiscard]] const std::shared_ptr<const SignalContext>& context() const noexcept { return context_; }

 private:
  std::shared_ptr<const SignalContext> context_;
};

}  // namespace orvalis::persistence
