// Recently learned message secrets, kept in memory and written to the store in batches off the hot paths.
// Readers look here first and fall back to the store on a miss. An entry leaves the buffer only once the
// very value it holds was written successfully: a failed write keeps every entry for the next pass, so the
// secrets of later reactions, votes and edits are never lost to a store hiccup.
#pragma once

#include <orvalis/store/msg_secret_backend.h>
#include <zadazi/crypto/siphash.h>
#include <zadazi/runtime/event.h>
#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace orvalis::persistence {

using zadazi::runtime::Task;

inline constexpr std::uint64_t kMsgSecretHighWaterMark = 4096;

struct InsertAccepted {};
struct InsertAcceptedNowFull {};
struct InsertRejected {
  store::MsgSecretEntry entry;  // handed back unchanged
};
using InsertOutcome = std::variant<InsertAccepted, InsertAcceptedNowFull, InsertRejected>;

struct BufferedSecret {
  std::optional<std::int64_t> message_ts;  // absent when unknown
  store::MessageSecret secret;
};

struct MsgSecretFlushReport {
  bool ok = true;                                  // this pass wrote everything it took (or had nothing)
  std::size_t written = 0;                         // entries that left the buffer
  std::uint64_t failure_count = 0;                 // failed writes since the buffer was made
  std::optional<store::StoreError> first_failure;  // the first of them
};

class MsgSecretBuffer : public std::enable_shared_from_this<MsgSecretBuffer> {
 public:
  struct Options {
    std::uint64_t high_water_mark = kMsgSecretHighWaterMark;
    // After a failed write with entries left, the flusher tries again after this delay, doubling up to the
    // maximum, so writers waiting for room are not stuck behind one failure.
    zadazi::runtime::Duration retry_delay = std::chrono::milliseconds(100);
    zadazi::runtime::Duration retry_delay_max = std::chrono::seconds(5);
  };

  // `runtime` must outlive the buffer.
  [[nodiscard]] static std::shared_ptr<MsgSecretBuffer> create(std::shared_ptr<const store::MsgSecretBackend> store,
                                                               zadazi::runtime::Runtime& runtime, Options options);
  [[nodiscard]] static std::shared_ptr<MsgSecretBuffer> create(std::shared_ptr<const store::MsgSecretBackend> store,
                                                               zadazi::runtime::Runtime& runtime) {
    return create(std::move(store), runtime, Options{});
  }

  MsgSecretBuffer(const MsgSecretBuffer&) = delete;
  MsgSecretBuffer& operator=(const MsgSecretBuffer&) = delete;
  // Wakes the flusher so that it sees the buffer gone and ends.
  ~MsgSecretBuffer();

  // Never touches the store.
  [[nodiscard]] std::optional<BufferedSecret> lookup(std::string_view chat, std::string_view sender,
                                                     std::string_view msg_id) const;
  // The shape of MsgSecretBackend::get_msg_secret: the secret with its time (0 when unknown).
  [[nodiscard]] std::optional<std::pair<store::MessageSecret, std::int64_t>> lookup_owned(
      std::string_view chat, std::string_view sender, std::string_view msg_id) const;

  // One entry under the map lock: merged into an existing one (the new secret, expiry 0 wins else the
  // later, the later message time), inserted while fewer than `limit` are held, or handed back.
  InsertOutcome insert(store::MsgSecretEntry entry, std::uint64_t limit);

  // Buffers every entry, waiting for room while the buffer is full; an insert cancelled while it waits
  // buffers the rest past the mark rather than drop them. On a closed buffer it flushes before it returns.
  Task<void> buffer_all(std::vector<store::MsgSecretEntry> entries);

  // Makes sure the flusher runs and wakes it; many calls between two flushes cost one flush.
  void schedule_flush();

  // One pass: writes what the buffer holds; removes exactly the values written, and only on success.
  Task<MsgSecretFlushReport> flush();

  // Stops the flusher and runs one final flush.
  Task<MsgSecretFlushReport> close();

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::uint64_t flush_count() const noexcept { return flush_count_.load(); }
  [[nodiscard]] bool closed() const noexcept { return closed_.load(); }

 private:
  struct Key {
    store::SharedText chat, sender, msg_id;
  };
  struct KeyView {
    std::string_view chat, sender, msg_id;
  };
  struct Hash {
    using is_transparent = void;
    zadazi::crypto::SipKey key;
    std::size_t operator()(const Key& k) const noexcept { return (*this)(view(k)); }
    std::size_t operator()(const KeyView& k) const noexcept;
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(const KeyView& a, const KeyView& b) const noexcept {
      return a.chat == b.chat && a.sender == b.sender && a.msg_id == b.msg_id;
    }
    bool operator()(const Key& a, const Key& b) const noexcept { return (*this)(view(a), view(b)); }
    bool operator()(const Key& a, const KeyView& b) const noexcept { return (*this)(view(a), b); }
    bool operator()(const KeyView& a, const Key& b) const noexcept { return (*this)(a, view(b)); }
  };
  static KeyView view(const Key& k) noexcept { return {*k.chat, *k.sender, *k.msg_id}; }
  using Value = std::shared_ptr<const store::MsgSecretEntry>;
  using Map = std::unordered_map<Key, Value, Hash, Equal>;

  MsgSecretBuffer(std::shared_ptr<const store::MsgSecretBackend> store, zadazi::runtime::Runtime& runtime,
                  Options options);
  InsertOutcome insert_locked(store::MsgSecretEntry entry, std::uint64_t limit);
  static Task<void> run_flusher(std::weak_ptr<MsgSecretBuffer> weak, zadazi::runtime::Runtime& runtime,
                                Options options);

  std::shared_ptr<const store::MsgSecretBackend> store_;
  zadazi::runtime::Runtime& runtime_;
  Options options_;

  mutable std::mutex map_mutex_;
  Map map_;

  std::mutex failure_mutex_;
  std::uint64_t failure_count_ = 0;
  std::optional<store::StoreError> first_failure_;

  zadazi::runtime::Event space_;
  zadazi::runtime::Event wake_;
  std::atomic<bool> wake_pending_{false};
  zadazi::runtime::AsyncMutex flush_lock_;
  std::atomic<std::uint64_t> flush_count_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> flusher_started_{false};
};

}  // namespace orvalis::persistence
