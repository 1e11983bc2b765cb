// What the stand-in saw and did, in order, for every connection: thread-safe, with bounded waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_test/chat_server/stanza.h"

namespace velmora_test::chat_server {

struct LogEntry {
  enum class Kind {
    Accepted,         // WebSocket upgraded (path, origin)
    Intro,            // connection header read (with the routing info, if any)
    Handshake,        // pattern completed
    HandshakeFailed,  // what the client sent did not do
    Payload,          // client payload checked (summary and problems)
    Received,         // a stanza from the client
    Sent,             // what the server sent
    BadFrame,         // a client frame that did not decrypt or decode
    Step,             // a scripted step done
    ScriptFailure,    // a scripted step that failed (an expectation not met)
    Closed,           // the connection ended, and how
  };
  std::uint64_t connection = 0;
  Kind kind = Kind::Accepted;
  std::string text;
  std::optional<Node> node;
};
[[nodiscard]] std::string_view log_kind_name(LogEntry::Kind kind);

class ServerLog {
 public:
  void add(LogEntry entry);
  [[nodiscard]] std::vector<LogEntry> entries() const;
  [[nodiscard]] std::vector<LogEntry> of(LogEntry::Kind kind, std::optional<std::uint64_t> connection = {}) const;
  // The first entry (from the start of the log) that satisfies pred, waiting at most `limit`.
  [[nodiscard]] std::optional<LogEntry> wait_for(const std::function<bool(const LogEntry&)>& pred,
                                                 std::chrono::milliseconds limit) const;
  [[nodiscard]] std::optional<LogEntry> wait_for(LogEntry::Kind kind, std::uint64_t connection,
                                                 std::chrono::milliseconds limit) const;
  // Called for each new entry on the server's thread (the runnable program prints them).
  void set_listener(std::function<void(const LogEntry&)> listener);
  [[nodiscard]] std::string dump() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LogEntry> entries_;
  std::function<void(const LogEntry&)> listener_;
};

[[nodiscard]] std::string format_entry(const LogEntry& e);

}  // namespace velmora_test::chat_server
