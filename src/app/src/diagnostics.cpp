#include "velmora/app/diagnostics.h"

#include <fmt/core.h>

#include <array>
#include <cctype>

namespace velmora::app {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The TLS layer's error prefixes of the HTTP client's two possible TLS implementations.
constexpr std::array<std::string_view, 2> kTlsPrefixes = {"openssl:", "asio.ssl:"};

std::optional<std::string> connection_summary(std::string_view message) {
  const std::string t = lower_ascii(message);
  if (contains(t, "version fetch timed out")) return "timed out fetching the RovivAdi Ruz version";
  if (contains(t, "failed to resolve app version") || contains(t, "failed to fetch latest whatsapp version")) {
    std::string reason;
    if (auto status = status_code_after(t, "returned status ")) {
      reason = fmt::format("HTTP status {}", *status);
    } else if (contains(t, "could not find '") || contains(t, "could not decode the response body")) {
      reason = "unparsable response";
    } else if (contains(t, kTlsPrefixes[0]) || contains(t, kTlsPrefixes[1]) || contains(t, "certificate")) {
      reason = "TLS failure";
    } else if (contains(t, "timeout:") || contains(t, "timed out")) {
      reason = "timed out";
    } else if (contains(t, "host not found")) {
      reason = "host not found";
    } else if (contains(t, "connect proxy failed")) {
      reason = "proxy failed";
    } else if (contains(t, "connection failed") || contains(t, "io:")) {
      reason = "connection failed";
    } else {
      reason = "request failed";
    }
    return "could not fetch the RovivAdi Ruz version (" + reason + ")";
  }
  if (contains(t, "transport connect timed out after")) return "timed out connecting to WhatsApp";
  if (contains(t, "socket wait timed out after")) return "timed out waiting for the WhatsApp socket";
  if (contains(t, "connection wait timed out after")) return "timed out waiting for WhatsApp to finish connecting";
  if (contains(t, "timed out waiting for handshake response")) return "timed out waiting for the WhatsApp handshake";
  if (contains(t, "failed to open transport") || contains(t, "transport error:")) {
    if (contains(t, "tls to ") || contains(t, "tls through ")) {
      return contains(t, "certificate") ? "TLS connection to WhatsApp failed (certificate rejected)"
                                        : "TLS connection to WhatsApp failed";
    }
    if (contains(t, "websocket connect ")) {
      if (auto status = status_code_after(t, "got status code ")) {
        return fmt::format("WebSocket connect to WhatsApp failed (HTTP status {})", *status);
      }
      return "WebSocket connect to WhatsApp failed";
    }
    if (contains(t, "could not resolve ") || contains(t, "resolved to no address")) {
      return "could not resolve WhatsApp's address";
    }
    if (contains(t, "could not reach ")) return "could not reach WhatsApp's servers";
    if (contains(t, "proxy")) return "could not connect through the proxy";
    return "could not open a connection to WhatsApp";
  }
  return std::nullopt;
}

std::optional<std::string> app_state_summary(std::string_view t) {
  struct Collection {
    std::string_view wire, display;
  };
  static constexpr Collection kCollections[] = {{"regular_low", "RegularLow"},
                                                {"regular_high", "RegularHigh"},
                                                {"regular", "Regular"},
                                                {"critical_block", "CriticalBlock"},
                                                {"critical_unblock_low", "CriticalUnblockLow"}};
  for (const auto& c : kCollections) {
    const std::string wire(c.wire), display(c.display);
    auto out = [&](std::string_view outcome) { return "app-state " + wire + " " + std::string(outcome); };
    if (t.starts_with("Snapshot " + wire + " v")) {
      if (contains(t, " MAC mismatch over ")) return out("snapshot MAC mismatch");
      if (contains(t, " carries no MAC; refusing it rather than accepting unverified records")) {
        return out("snapshot MAC missing");
      }
      if (contains(t, " carries no key id; refusing it rather than accepting unverified records")) {
        return out("snapshot key id missing");
      }
    }
    if (t.starts_with("Asking the primary device to send back " + display + ":")) {
      return out("recovery request attempted");
    }
    if (t.starts_with("Could not ask the primary to rebuild " + display + ":")) return out("recovery request failed");
    if (t.starts_with("Recovered the " + wire + " collection from the primary device:")) {
      return out("recovery reply applied by library");
    }
    if (t.starts_with("Failed to apply the snapshot recovery for " + wire + ":")) return out("recovery apply failed");
    if (t.starts_with("Discarding the primary's " + display + " at v") && contains(t, ": this side already holds v")) {
      return out("recovery reply stale");
    }
    if (c.wire == "critical_block" &&
        t.starts_with("Not asking the primary to rebuild CriticalBlock: the block list is not recovered this way")) {
      return out("peer recovery unsupported");
    }
    if (t.starts_with("Not asking the primary to rebuild " + display +
                      ": the account has peer snapshot recovery turned off")) {
      return out("peer recovery disabled");
    }
  }
  return std::nullopt;
}

// A cursor over the text of one queue message: each step takes a literal or a number, or fails.
struct Scan {
  std::string_view rest;
  bool ok = true;
  bool lit(std::string_view s) {
    if (ok && rest.starts_with(s)) {
      rest.remove_prefix(s.size());
    } else {
      ok = false;
    }
    return ok;
  }
  std::uint64_t num() {
    if (!ok) return 0;
    auto n = leading_number(rest);
    if (!n) {
      ok = false;
      return 0;
    }
    rest = n->second;
    return n->first;
  }
};

std::optional<std::string> queue_summary(std::string_view t) {
  const std::string fallback(kProtocolSummary);
  if (t.size() >= 20) {
    if (t.starts_with("Resume armed: total=")) {
      Scan s{t.substr(20)};
      const auto n = s.num();
      s.lit(", requesting first batch of ");
      const auto m = s.num();
      if (!s.ok || !s.rest.empty()) return fallback;
      return fmt::format("offline resume armed: {} item(s), first batch of {}", n, m);
    }
    if (t.starts_with("Offline resume interrupted at ")) {
      Scan s{t.substr(30)};
      const auto n = s.num();
      s.lit(" of ");
      const auto m = s.num();
      s.lit(" item(s)");
      s.lit(";");
      if (!s.ok) return fallback;
      return fmt::format("offline resume interrupted at {} of {} item(s)", n, m);
    }
    if (t.starts_with("Offline sync timed out after ")) {
      const auto at = t.find(" (processed ", 29);
      if (at == std::string_view::npos) return fallback;
      Scan s{t.substr(at + 12)};
      const auto n = s.num();
      s.lit(" of ");
      const auto m = s.num();
      s.lit(" items)");
      if (!s.ok) return fallback;
      return fmt::format("offline sync timed out (processed {} of {} items)", n, m);
    }
    if (t.starts_with("Failed to enqueue message for processing: ")) {
      const auto rest = t.substr(42);
      if (rest == "sending into a full channel") return "could not queue a message (lane full)";
      if (rest == "sending into a closed channel") return "could not queue a message (lane closed)";
      return "could not queue a message";
    }
    if (t.starts_with("Message-processing permit not acquired after ")) {
      Scan s{t.substr(45)};
      const auto n = s.num();
      s.lit("s (drain_active=");
      if (!s.ok) return fallback;
      const bool active = s.rest.starts_with("true)");
      if (!active && !s.rest.starts_with("false)")) return fallback;
      return fmt::format("message-processing permit still waiting after {} s (drain active: {})", n,
                         active ? "true" : "false");
    }
    if (t.starts_with("Transport disconnected: ")) {
      const auto rest = t.substr(24);
      std::string_view reason = "unknown";
      for (std::string_view r : {"server close frame", "stream ended", "read error"}) {
        if (rest.starts_with(r)) reason = r;
      }
      return fmt::format("transport disconnected ({}); reconnecting", reason);
    }
    if (t.starts_with("Message processing took ")) {
      Scan s{t.substr(24)};
      const auto n = s.num();
      s.lit(".");
      if (!s.ok || s.rest.empty() || !std::isdigit(static_cast<unsigned char>(s.rest[0]))) return fallback;
      const char d = s.rest[0];
      s.rest.remove_prefix(1);
      s.lit("s (MAX_MESSAGE_DELAY is ");
      (void)s.num();
      if (!s.ok || s.rest != "s)") return fallback;
      return fmt::format("message processing took {}.{} s", n, d);
    }
  }
  struct Prefix {
    std::string_view begins, summary;
  };
  static constexpr Prefix kTable[] = {
      {"Inbound queue overloaded; draining before reconnect", "inbound queue overloaded; draining before reconnect"},
      {"Transport event channel closed; reconnecting", "transport event channel closed; reconnecting"},
      {"Transport ACK queue exhausted; recycling connection", "transport ACK queue exhausted; recycling connection"},
      {"Transport ACK byte budget exhausted; recycling connection",
       "transport ACK byte budget exhausted; recycling connection"},
      {"Offline sync wait ended with its connection", "offline sync wait ended with its connection"},
      {"Drain finisher still running ", "drain finisher still running after the offline sync timeout"},
  };
  for (const auto& p : kTable) {
    if (t.starts_with(p.begins)) return std::string(p.summary);
  }
  return std::nullopt;
}

}  // namespace

bool is_protocol_target(std::string_view target) noexcept {
  const std::string_view first = target.substr(0, target.find("::"));
  return first == "orvalis" || first == "zadazi" || first == "message_schema" || first.starts_with("orvalis_") ||
         first.starts_with("zadazi_");
}

std::optional<unsigned> status_code_after(std::string_view text, std::string_view marker) {
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = text.substr(at + marker.size());
  if (rest.size() < 3) return std::nullopt;
  unsigned value = 0;
  for (int i = 0; i < 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(rest[i] - '0');
  }
  if (rest.size() > 3 && std::isalnum(static_cast<unsigned char>(rest[3]))) return std::nullopt;
  if (value < 100 || value > 599) return std::nullopt;
  return value;
}

std::optional<std::pair<std::uint64_t, std::string_view>> leading_number(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++i;
  }
  if (i == 0) return std::nullopt;
  return std::pair{value, text.substr(i)};
}

std::string summarize(std::string_view message) {
  if (contains(message, "signature-mismatch")) return "pairing signature verification failed";
  if (contains(message, "rate-overlimit")) return "WhatsApp rate limit reached";
  if (auto s = connection_summary(message)) return *s;
  if (auto s = app_state_summary(message)) return *s;
  if (auto s = queue_summary(message)) return *s;
  return std::string(kProtocolSummary);
}

std::optional<std::string> describe_protocol_record(const platform::log::Record& record, std::string_view message) {
  if (!is_protocol_target(record.target)) return std::nullopt;
  return summarize(message);
}

}  // namespace velmora::app
