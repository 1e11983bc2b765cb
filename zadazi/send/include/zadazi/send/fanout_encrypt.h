// One plaintext encrypted pairwise for many devices: the encryption for one device under its checked-out
// session, the establishment of the sessions a fan-out lacks (LID address first, bundles fetched in one
// request, sessions built in at most 16 concurrent tasks), and the encryption itself, inline for up to five
// devices and otherwise in at most 16 concurrent chunks. A device that fails is logged, counted and left
// out; only a failed session lookup or a pre-key fetch that fails other than with 406 fails a fan-out.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/libsignal/protocol/address.h"
#include "zadazi/send/client_context.h"

namespace zadazi::send {

using SessionAddress = libsignal::core::ProtocolAddress;

// A spawned task that gave no result (it ended abnormally, or the runtime stopped).
struct SpawnCanceled {
  [[nodiscard]] std::string_view message() const noexcept {
    return "spawned task did not produce a result (panic or runtime shutdown)";
  }
};

// The Signal address of a device: its address text and ".0".
[[nodiscard]] SessionAddress session_address_of(const binary::Jid& device);

struct DeviceCiphertext {
  std::vector<std::uint8_t> ciphertext;
  binary::Jid device;
  std::string_view enc_type;  // "pkmsg" or "msg"
  bool pkmsg = false;
};

// The ciphertext, or the failure "failed to encrypt for {address}" around the engine's error.
[[nodiscard]] runtime::Task<std::expected<DeviceCiphertext, base::DynError>> pairwise_encrypt(
    binary::Jid device, const SessionAddress& address, std::span<const std::uint8_t> plaintext, SendStores& stores);

// Whether a session is stored for the address; on failure `n` is added to SessionCheckFailed.
[[nodiscard]] runtime::Task<std::expected<bool, base::DynError>> session_exists(
    libsignal::protocol::SessionStore& sessions, const SessionAddress& address, ClientContext& context,
    std::uint64_t n);

struct FanoutSessionPlan {
  std::vector<std::optional<binary::Jid>> session_overrides;  // empty, or one per device
  std::vector<SessionAddress> session_addresses;              // one per device
  std::vector<binary::Jid> rejected_devices;                  // named with 406 in the fetch reply
  std::vector<binary::Jid> failed_devices;
  HeldLock device_session_guard;
  std::uint64_t device_count = 0;
  std::uint64_t device_fingerprint = 0;
  std::optional<base::DynError> first_error;
  bool prekeys_rejected = false;
};

// 64-bit FNV-1a over user bytes, server byte and device number of every device, in order.
[[nodiscard]] std::uint64_t device_fingerprint(std::span<const binary::Jid> devices) noexcept;
void set_session_override(std::vector<std::optional<binary::Jid>>& overrides, std::size_t n, std::size_t index,
                          binary::Jid jid);
// The [begin, end) bounds of chunk j of c over n items: floor(j*n/c) to floor((j+1)*n/c).
[[nodiscard]] std::pair<std::size_t, std::size_t> chunk_bounds(std::size_t n, std::size_t c, std::size_t j) noexcept;
inline constexpr std::size_t kMaxFanoutChunks = 16;
inline constexpr std::size_t kInlineEncryptLimit = 5;

// `alternates`: the LID form of each device, used only when it has one entry per device; otherwise each
// phone-number device's LID is looked up through the context.
[[nodiscard]] runtime::Task<std::expected<FanoutSessionPlan, base::DynError>> establish_fanout_sessions(
    ClientContext& context, runtime::Runtime& runtime, SendStores& stores, std::span<const binary::Jid> devices,
    std::optional<std::span<const binary::Jid>> alternates, HeldLock device_session_guard);

struct ChunkEncryptionResult {
  std::vector<DeviceCiphertext> ciphertexts;  // device order inline; chunk order, item order within
  std::vector<binary::Jid> rejected_devices;
  std::uint64_t unexpected_failures = 0;
  bool any_pkmsg = false;
  bool prekeys_rejected = false;
  std::optional<base::DynError> first_error;
};

[[nodiscard]] runtime::Task<ChunkEncryptionResult> encrypt_devices_in_chunks(FanoutSessionPlan plan,
                                                                             runtime::Runtime& runtime,
                                                                             SendStores& stores,
                                                                             std::span<const binary::Jid> devices,
                                                                             std::span<const std::uint8_t> plaintext);

}  // namespace zadazi::send
