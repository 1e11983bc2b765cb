// The encrypted frame layer after the handshake. Frames are sealed strictly in submission order (a send
// that finds room seals its own frame into the output buffer; frames over 16 KiB on the blocking pool); one
// sender task packs up to 16 frames or 64 KiB into one transport write and reports the outcome of every
// frame; a failed transport write poisons the socket until a new handshake. Received frames are decrypted
// in arrival order.
#pragma once

#include <zadazi/runtime/oneshot.h>
#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zadazi/base/bytes.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/base/io_error.h"
#include "zadazi/binary/error.h"
#include "zadazi/noise/cipher.h"
#include "zadazi/noise/errors.h"

namespace zadazi::socket {

using noise::GcmCipher;
using noise::NoiseError;

inline constexpr size_t kInlineEncryptLimit = 16384;
inline constexpr size_t kBatchBytes = 65536;
inline constexpr size_t kBatchFrames = 16;
inline constexpr size_t kRequestQueue = 8;  // frames queued and not yet taken into a batch

// What the socket needs of the connection: one binary message per call, and closing.
class SocketTransport {
 public:
  virtual ~SocketTransport() = default;
  [[nodiscard]] virtual runtime::Task<std::expected<void, std::string>> send(base::Bytes bytes) = 0;
  virtual runtime::Task<void> disconnect() = 0;
};

enum class EncryptSendErrorKind { Crypto, Framing, Transport, Join, ChannelClosed, Poisoned };
// "cryptography error", "framing error", ...
[[nodiscard]] std::string_view message(EncryptSendErrorKind kind) noexcept;

// Why the sender could not encrypt or write a frame.
struct EncryptSendError {
  EncryptSendErrorKind kind = EncryptSendErrorKind::Crypto;
  base::DynError cause;  // the underlying failure

  // "{kind}: {cause}", the cause in its log-safe form.
  [[nodiscard]] std::string message() const;
  // EncryptSendError { kind: Transport, source: <log-safe cause> }
  [[nodiscard]] std::string debug_string() const;
  [[nodiscard]] base::ErrorRef source() const noexcept { return cause.view(); }
};

// One EncryptSendError shared by every send that waited on the same failed write.
struct SharedSendFailure {
  std::shared_ptr<const EncryptSendError> error;

  [[nodiscard]] EncryptSendErrorKind kind() const noexcept { return error->kind; }
  [[nodiscard]] std::string message() const { return error->message(); }
  // SharedSendFailure(EncryptSendError { ... })
  [[nodiscard]] std::string debug_string() const { return "SharedSendFailure(" + error->debug_string() + ")"; }
  // The underlying failure, not the EncryptSendError.
  [[nodiscard]] base::ErrorRef source() const noexcept { return error->source(); }
  // The underlying failure's own text (not log-safe).
  [[nodiscard]] std::string detail() const { return error->cause.message(); }
};

// The socket's failures once the handshake is done.
class SocketError {
 public:
  enum class Kind : std::uint8_t { SocketClosed, Io, Cipher, Marshal };

  static SocketError socket_closed() { return SocketError(Kind::SocketClosed); }
  static SocketError io(base::IoError error);
  static SocketError cipher(NoiseError error);
  static SocketError marshal(binary::BinaryError error);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // "socket is closed", "I/O error: I/O TimedOut (os=None)", "noise cipher operation failed: {}",
  // "binary protocol marshalling failed: {}": I/O and codec errors in their log-safe forms.
  [[nodiscard]] std::string message() const;
  // SocketClosed, Io(...), Cipher(...), Marshal(...)
  [[nodiscard]] std::string debug_string() const;
  [[nodiscard]] base::ErrorRef source() const noexcept;

 private:
  explicit SocketError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::variant<std::monostate, base::IoError, NoiseError, binary::BinaryError> payload_;
};

class SendObserver {
 public:
  virtual ~SendObserver() = default;
  virtual void on_write_started() = 0;
  virtual void on_written() = 0;
};

class FrameObserver {
 public:
  virtual ~FrameObserver() = default;
  [[nodiscard]] virtual bool is_enabled() const = 0;
  virtual void on_frame_sent(base::Bytes plaintext) = 0;
};

// Shared with the connection layer's keepalive. Timestamps are clock readings plus one (0 = unset).
struct SocketActivity {
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> frames_sent{0};
  std::atomic<uint64_t> last_received_at{0};
  std::atomic<uint64_t> outbound_pending_since{0};
};

struct SocketOptions {
  std::shared_ptr<FrameObserver> frame_observer;
  std::shared_ptr<SocketActivity> activity;
};

using SendResult = std::expected<void, SharedSendFailure>;

class SendLedger;

// The handle on one queued frame's verdict, for await_send_result. Dropping it gives the verdict up.
class Completion {
 public:
  Completion() = default;
  // Moved through results and lists many times per frame, so moving stays inline.
  Completion(Completion&& other) noexcept : ledger_(std::move(other.ledger_)), seq_(other.seq_) {}
  Completion& operator=(Completion&& other) noexcept {
    if (this != &other) {
      reset();
      ledger_ = std::move(other.ledger_);
      seq_ = other.seq_;
    }
    return *this;
  }
  ~Completion() { reset(); }

 private:
  friend class NoiseSocket;
  Completion(std::shared_ptr<SendLedger> ledger, uint64_t seq) noexcept : ledger_(std::move(ledger)), seq_(seq) {}
  void reset() noexcept {
    if (ledger_) give_up();
  }
  void give_up() noexcept;
  std::shared_ptr<SendLedger> ledger_;
  uint64_t seq_ = 0;
};

class NoiseSocket {
 public:
  struct Shared;
  [[nodiscard]] static std::shared_ptr<NoiseSocket> create(std::shared_ptr<runtime::Runtime> runtime,
                                                           std::shared_ptr<SocketTransport> transport, GcmCipher write,
                                                           GcmCipher read, SocketOptions options = {});
  ~NoiseSocket();

  // Queues one frame, waiting while 8 are queued; its completion tells the outcome.
  [[nodiscard]] runtime::Task<std::expected<Completion, SharedSendFailure>> send_frame(
      base::Bytes frame, std::shared_ptr<SendObserver> observer = {});
  // send_frame without a coroutine, for a queue with room now: the frame's completion, or ChannelClosed.
  // None while 8 are queued, while senders wait for room (whom this never overtakes) or for a frame over
  // 16 KiB: the frame and the observer are then left with the caller, who waits in send_frame.
  [[nodiscard]] std::optional<std::expected<Completion, SharedSendFailure>> try_send_frame(
      base::Bytes&& frame, std::shared_ptr<SendObserver>&& observer = {});
  [[nodiscard]] static runtime::Task<SendResult> await_send_result(Completion completion);
  // The verdict if the sender task has given it (the completion is then spent), else none and the
  // completion is left as it was, for await_send_result.
  [[nodiscard]] static std::optional<SendResult> try_send_result(Completion& completion);
  // Opens the payload in place when this is its only handle, else into a buffer of its own.
  [[nodiscard]] std::expected<base::Bytes, NoiseError> decrypt_frame(base::Bytes payload);
  // Opens the payload where it lies (read_noise_frame_mut hands frames out this way): the plaintext is a
  // view of the received bytes and keeps them alive; on failure they are wiped and let go.
  [[nodiscard]] std::expected<base::Bytes, NoiseError> decrypt_frame(base::BytesMut payload);

  struct Impl;

 private:
  explicit NoiseSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zadazi::socket
