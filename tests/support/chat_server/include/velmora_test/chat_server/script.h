// How tests script the stand-in: matchers for stanzas the client sends, the steps a connection runs in
// order (send, expect with a time limit, answer, wait, stall, drop, close with a code, and the malformed
// frames), and handlers that later features hook in to answer stanzas as the service would.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velmora_test/chat_server/stanza.h"

namespace velmora_test::chat_server {

using Millis = std::chrono::milliseconds;

// Matches a stanza by tag, attribute texts, child tags and an optional predicate; empty parts match all.
struct Matcher {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<std::string> children;
  std::function<bool(const Node&)> predicate;
  std::string label;  // shown in failures instead of the generated description

  [[nodiscard]] bool matches(const Node& node) const;
  [[nodiscard]] std::string describe() const;
};
[[nodiscard]] Matcher match(std::string tag, std::vector<std::pair<std::string, std::string>> attrs = {});
[[nodiscard]] Matcher match_any();
// An iq of type "get" or "set" in a namespace.
[[nodiscard]] Matcher match_iq(std::string type, std::string xmlns);

// The answer to an iq: same id, type "result", from the request's "to" (or the phone-number domain).
[[nodiscard]] Node iq_result(const Node& request, Node::Content content = {});
[[nodiscard]] Node iq_error(const Node& request, int code, std::string text);

class Exchange;

namespace step {
struct Send {
  Node node;
  bool compress = false;  // flag 0x02 and a zlib stream
};
// Several stanzas in one WebSocket message, or cut into messages of `chunk_size` bytes.
struct SendBatch {
  std::vector<Node> nodes;
  std::size_t chunk_size = 0;
};
struct Expect {
  Matcher match;
  Millis timeout{5000};
};
// Expect, then answer with reply(request).
struct Respond {
  Matcher match;
  std::function<Node(const Node&)> reply;
  Millis timeout{5000};
};
struct Wait {
  Millis duration{0};
};
// Answers nothing (handlers included) for a while, or until the connection ends; reading goes on.
struct Stall {
  std::optional<Millis> duration;
};
// The TCP connection closed without a WebSocket close.
struct Drop {};
struct Close {
  std::uint16_t code = 1000;
  std::string reason;
};
// A frame of random bytes: it cannot decrypt.
struct Garbage {
  std::size_t length = 48;
};
// A frame whose length announces more than is sent.
struct Truncated {
  std::size_t announced = 200;
  std::size_t sent = 20;
};
// Properly encrypted bytes that are no stanza (by default a list of size 0).
struct Undecodable {
  Bytes plaintext{0x00, 0xF8, 0x00};
};
// One WebSocket message exactly as given.
struct Raw {
  Bytes bytes;
  bool binary = true;
};
struct Run {
  std::function<void(Exchange&)> fn;
};
}  // namespace step

using Step = std::variant<step::Send, step::SendBatch, step::Expect, step::Respond, step::Wait, step::Stall, step::Drop,
                          step::Close, step::Garbage, step::Truncated, step::Undecodable, step::Raw, step::Run>;
using Script = std::vector<Step>;
[[nodiscard]] std::string describe(const Step& s);

struct StepResult {
  bool ok = false;
  std::string error;
  std::optional<Node> node;  // the stanza an Expect or Respond matched
};

struct ConnectionInfo;

// What handlers and Run steps get: the connection, on the server's thread.
class Exchange {
 public:
  virtual ~Exchange() = default;
  [[nodiscard]] virtual std::uint64_t connection_id() const = 0;
  [[nodiscard]] virtual ConnectionInfo info() const = 0;
  // Encrypts and queues at once, in order with everything else this connection sends.
  virtual StepResult send(const Node& node) = 0;
  // Queues a step behind the connection's others (for replies that must wait).
  virtual void post(Step s) = 0;
  virtual void close(std::uint16_t code, std::string reason = {}) = 0;
  virtual void drop() = 0;
};
enum class Handled { PassOn, Consumed };
// Runs on the server's thread for each stanza a handler's matcher accepts, unless the connection stalls.
// Consumed stanzas are logged but not offered to Expect steps.
using Handler = std::function<Handled(Exchange&, const Node&)>;

}  // namespace velmora_test::chat_server
