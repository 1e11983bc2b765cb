// Jid: the address of every party the protocol names (phone-number and LID users and their devices,
// groups, broadcast lists, channels, bots, calls, bare servers). Promises: the text form with a fast
// non-allocating parser and a strict one with typed errors, writers, equality and a hash that agree,
// the sorting order used before removing duplicates (NOT a strict order for sets or maps: it ignores
// agent and integrator, which equality compares), and log-safe renderings that never show a phone number.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/base/error.h"
#include "zadazi/base/small_string.h"

namespace zadazi::binary {

using base::SmallString;

enum class JidServer : std::uint8_t {
  Pn = 0,
  Lid = 1,
  Group = 2,
  Broadcast = 3,
  Newsletter = 4,
  Hosted = 5,
  HostedLid = 6,
  Messenger = 7,
  Interop = 8,
  Bot = 9,
  Call = 11,
};

// Layouts that share the Jid record put this in the server byte when they hold no address.
inline constexpr std::uint8_t kNoServer = 255;

// Exact, case-sensitive match of a server name (the legacy phone-number name included).
[[nodiscard]] std::optional<JidServer> jid_server_from_name(std::string_view name) noexcept;
// The server's name in the text form.
std::string_view jid_server_name(JidServer server) noexcept;
// The legacy table: as above, except that Pn has its legacy name.
std::string_view jid_server_legacy_name(JidServer server) noexcept;
// The kind's name in diagnostics ("Pn", "Lid", ...).
std::string_view jid_server_kind_name(JidServer server) noexcept;
// Pn, Lid, Hosted and HostedLid: their agent is neither written nor compared.
constexpr bool is_agent_free(JidServer s) noexcept {
  return s == JidServer::Pn || s == JidServer::Lid || s == JidServer::Hosted || s == JidServer::HostedLid;
}

// Why an integer component failed to read.
// Zero and NotPowerOfTwo are for readers of values that must be non-zero or a power of two.
enum class IntErrorKind : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow, Zero, NotPowerOfTwo };
std::string_view int_error_message(IntErrorKind kind) noexcept;
// The integer-parse error seen as an error: its standard message, and ParseIntError { kind: InvalidDigit }.
inline std::string_view message(IntErrorKind kind) noexcept { return int_error_message(kind); }
std::string debug_string(IntErrorKind kind);

class JidError {
 public:
  enum class Kind : std::uint8_t { InvalidFormat, Parse };

  static JidError invalid_format(std::string text) { return JidError(Kind::InvalidFormat, std::move(text), {}); }
  static JidError parse(IntErrorKind kind) { return JidError(Kind::Parse, {}, kind); }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  IntErrorKind int_error() const noexcept { return int_error_; }
  // "Invalid JID format: {}" or "Failed to parse component: {}".
  std::string message() const;
  // Variant name and payload, e.g. InvalidFormat("unknown server (3 bytes)").
  std::string debug_string() const;
  // The integer-parse error of Parse; none for InvalidFormat.
  base::ErrorRef source() const noexcept;

  friend bool operator==(const JidError&, const JidError&) = default;

 private:
  JidError(Kind kind, std::string text, IntErrorKind ik) : kind_(kind), text_(std::move(text)), int_error_(ik) {}
  Kind kind_;
  std::string text_;
  IntErrorKind int_error_ = IntErrorKind::Empty;
};
inline std::string to_string(const JidError& e) { return e.message(); }

class Jid;

// The parts of an address without ownership; every operation below works on it.
struct JidParts {
  std::string_view user;
  JidServer server = JidServer::Pn;
  std::uint8_t agent = 0;
  std::uint16_t device = 0;
  std::uint16_t integrator = 0;
};

// A Jid whose user text may borrow from a buffer (a received frame, a text being parsed).
struct JidRef {
  SmallString user;
  JidServer server = JidServer::Pn;
  std::uint8_t agent = 0;
  std::uint16_t device = 0;
  std::uint16_t integrator = 0;

  JidParts parts() const noexcept { return {user.view(), server, agent, device, integrator}; }
  Jid to_jid() const;
  std::string to_string() const;
};

class Jid {
 public:
  SmallString user;  // always owns its bytes
  JidServer server = JidServer::Pn;
  std::uint8_t agent = 0;
  std::uint16_t device = 0;
  std::uint16_t integrator = 0;

  Jid() = default;
  Jid(std::string_view user_text, JidServer kind, std::uint8_t agent_number = 0, std::uint16_t device_number = 0,
      std::uint16_t integrator_number = 0)
      : user(user_text), server(kind), agent(agent_number), device(device_number), integrator(integrator_number) {}
  explicit Jid(const JidParts& p) : Jid(p.user, p.server, p.agent, p.device, p.integrator) {}

  static Jid from_user(std::string_view user_text) { return Jid(user_text, JidServer::Pn); }
  static Jid from_user_and_server(std::string_view user_text, JidServer kind) { return Jid(user_text, kind); }
  static Jid call_user(std::string_view user_text) { return Jid(user_text, JidServer::Call); }
  // The protocol client's shortcuts: everything but the user and the server kind left at 0.
  static Jid from_user_client(std::string_view user_text) { return from_user(user_text); }
  static Jid from_lid_user(std::string_view user_text) { return Jid(user_text, JidServer::Lid); }
  static Jid from_user_and_server_client(std::string_view user_text, JidServer kind) {
    return from_user_and_server(user_text, kind);
  }

  // The fast path alone: allocates nothing; the result's user borrows from `text`.
  [[nodiscard]] static std::optional<JidRef> parse_inline(std::string_view text) noexcept;

  JidParts parts() const noexcept { return {user.view(), server, agent, device, integrator}; }
  JidRef as_ref() const { return JidRef{SmallString::unowned(user.view()), server, agent, device, integrator}; }

  Jid with_device(std::uint16_t d) const {
    Jid j = *this;
    j.device = d;
    return j;
  }
  // Agent and device set to 0.
  Jid to_non_ad() const {
    Jid j = *this;
    j.agent = 0;
    j.device = 0;
    return j;
  }
  // user "@" server, or the server alone for an empty user.
  std::string to_non_ad_string() const;
  std::shared_ptr<const std::string> to_non_ad_arc_str() const;
  // Reuses `cached_text` when `cached` names the same non-AD address (device not compared).
  static std::shared_ptr<const std::string> non_ad_key_cached(const Jid& jid, const Jid& cached,
                                                              const std::shared_ptr<const std::string>& cached_text);

  void write_to(std::string& out) const;
  SmallString to_text() const;
  std::string to_string() const;
  // Type name and the five members, e.g. Jid { user: "1", server: Pn, agent: 0, device: 0, integrator: 0 }.
  std::string debug_string() const;
  // A plain account number: a non-empty user of ASCII digits other than "0" alone, and integrator 0.
  [[nodiscard]] bool is_plain_numeric_user() const noexcept;

  // The sorting order used before removing duplicates. Agent and integrator do not take part, so two
  // addresses that are not equal may compare equivalent: never use it as the order of a set or map.
  static std::weak_ordering cmp(const Jid& a, const Jid& b) noexcept;

  friend bool operator==(const Jid& a, const Jid& b) noexcept;
};

// Full parse with typed errors: the fast path first, the strict path when it gives nothing.
[[nodiscard]] std::expected<Jid, JidError> parse_jid(std::string_view text);

bool jid_equal(const JidParts& a, const JidParts& b) noexcept;
std::weak_ordering jid_cmp(const JidParts& a, const JidParts& b) noexcept;
// The address hash: user bytes, 0xFF, then one word of server, device, integrator and (when not
// agent-free) agent, through the process's keyed hash. Agrees with equality.
std::size_t jid_hash(const JidParts& p) noexcept;

void write_jid(std::string& out, const JidParts& p);
std::string format_jid(const Jid& jid);
std::string format_jid_value(const JidRef& jid);

// Sorts with Jid::cmp and removes addresses that are equal (operator==) to a neighbour.
void sort_and_dedup_jids(std::vector<Jid>& jids);

// Log-safe renderings: phone numbers become "pn#" tags; other texts become "?#" tags.
void append_redacted_jid(std::string& out, const JidParts& p);
std::string redacted_jid(const JidParts& p);
// For an attribute text that should hold an address.
void append_redacted_address_text(std::string& out, std::string_view text);

struct RedactedJid {
  JidParts parts;
  explicit RedactedJid(const Jid& j) : parts(j.parts()) {}
  explicit RedactedJid(const JidRef& j) : parts(j.parts()) {}
  std::string to_string() const { return redacted_jid(parts); }
};

// A user of digits only (not "0" alone), with agent, device and integrator 0; the server is not examined.
bool is_plain_phone_user(const Jid& jid) noexcept;

// Hash and equality functors that also accept JidRef and JidParts for look-ups without copying.
struct JidHash {
  using is_transparent = void;
  std::size_t operator()(const Jid& j) const noexcept { return jid_hash(j.parts()); }
  std::size_t operator()(const JidRef& j) const noexcept { return jid_hash(j.parts()); }
  std::size_t operator()(const JidParts& j) const noexcept { return jid_hash(j); }
};
struct JidEqual {
  using is_transparent = void;
  static JidParts p(const Jid& j) noexcept { return j.parts(); }
  static JidParts p(const JidRef& j) noexcept { return j.parts(); }
  static JidParts p(const JidParts& j) noexcept { return j; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return jid_equal(p(a), p(b));
  }
};

}  // namespace zadazi::binary

template <>
struct std::hash<zadazi::binary::Jid> {
  std::size_t operator()(const zadazi::binary::Jid& j) const noexcept { return zadazi::binary::jid_hash(j.parts()); }
};
