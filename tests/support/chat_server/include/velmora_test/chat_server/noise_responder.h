// The service's side of the three handshake patterns (XX, IK and the XXfallback it answers a refused IK
// hello with), with its own symmetric state. The reply can be spoiled field by field for tests.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "velmora_test/chat_server/certificates.h"
#include "velmora_test/chat_server/crypto.h"

namespace velmora_test::chat_server {

inline constexpr std::uint8_t kConnectionHeader[4] = {'W', 'A', 6, 3};

enum class Pattern : std::uint8_t { XX, IK, XXFallback };
[[nodiscard]] std::string_view pattern_name(Pattern p);

struct HandshakePolicy {
  bool accept_ik = true;  // false: answer every IK hello with the fallback, even for the current key
};

// Ways to spoil the server hello; the default spoils nothing.
struct HelloFaults {
  ChainFaults chain;
  bool omit_server_hello = false;
  bool omit_ephemeral = false;
  bool omit_static = false;
  bool omit_payload = false;
  std::optional<std::size_t> ephemeral_length;
  bool tamper_static = false;      // one bit of the encrypted static key flipped
  bool tamper_payload = false;     // one bit of the encrypted chain flipped
  std::optional<Bytes> raw_reply;  // sent as the reply frame instead of a server hello
};

class NoiseResponder {
 public:
  // `signed_chain`: the keys' unspoilt chain, signed once by the caller, used when the faults leave the
  // chain alone (signing each time costs more than the rest of the handshake).
  NoiseResponder(ServerKeys keys, HandshakePolicy policy, HelloFaults faults,
                 std::shared_ptr<const Bytes> signed_chain = nullptr);
  ~NoiseResponder();
  NoiseResponder(NoiseResponder&&) noexcept;
  NoiseResponder& operator=(NoiseResponder&&) noexcept;

  // The first client message in, the reply out. A refused or undecryptable IK hello gets the fallback.
  [[nodiscard]] std::expected<Bytes, std::string> read_client_hello(std::span<const std::uint8_t> message);
  // True after an XX or fallback reply: the client finish comes next.
  [[nodiscard]] bool expects_finish() const;
  [[nodiscard]] std::expected<void, std::string> read_client_finish(std::span<const std::uint8_t> message);

  [[nodiscard]] Pattern pattern() const;
  [[nodiscard]] const Key32& client_static() const;
  [[nodiscard]] const Bytes& client_payload() const;
  // After the handshake: (client to server, server to client).
  [[nodiscard]] std::pair<Secret32, Secret32> transport_keys() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora_test::chat_server
