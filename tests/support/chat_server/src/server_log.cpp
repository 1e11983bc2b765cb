#include "velmora_test/chat_server/server_log.h"

namespace velmora_test::chat_server {

std::string_view log_kind_name(LogEntry::Kind kind) {
  switch (kind) {
    case LogEntry::Kind::Accepted:
      return "accepted";
    case LogEntry::Kind::Intro:
      return "intro";
    case LogEntry::Kind::Handshake:
      return "handshake";
    case LogEntry::Kind::HandshakeFailed:
      return "handshake failed";
    case LogEntry::Kind::Payload:
      return "payload";
    case LogEntry::Kind::Received:
      return "received";
    case LogEntry::Kind::Sent:
      return "sent";
    case LogEntry::Kind::BadFrame:
      return "bad frame";
    case LogEntry::Kind::Step:
      return "step";
    case LogEntry::Kind::ScriptFailure:
      return "script failure";
    case LogEntry::Kind::Closed:
      return "closed";
  }
  return "?";
}

std::string format_entry(const LogEntry& e) {
  std::string out = "#" + std::to_string(e.connection) + " " + std::string(log_kind_name(e.kind));
  if (!e.text.empty()) out += ": " + e.text;
  if (e.node) out += (e.text.empty() ? ": " : " ") + to_xml(*e.node);
  return out;
}

void ServerLog::add(LogEntry entry) {
  std::function<void(const LogEntry&)> listener;
  {
    std::lock_guard lock(mu_);
    entries_.push_back(entry);
    listener = listener_;
  }
  cv_.notify_all();
  if (listener) listener(entry);
}

std::vector<LogEntry> ServerLog::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<LogEntry> ServerLog::of(LogEntry::Kind kind, std::optional<std::uint64_t> connection) const {
  std::lock_guard lock(mu_);
  std::vector<LogEntry> out;
  for (const auto& e : entries_)
    if (e.kind == kind && (!connection || e.connection == *connection)) out.push_back(e);
  return out;
}

std::optional<LogEntry> ServerLog::wait_for(const std::function<bool(const LogEntry&)>& pred,
                                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  std::optional<LogEntry> found;
  cv_.wait_for(lock, limit, [&] {
    for (const auto& e : entries_)
      if (pred(e)) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

std::optional<LogEntry> ServerLog::wait_for(LogEntry::Kind kind, std::uint64_t connection,
                                            std::chrono::milliseconds limit) const {
  return wait_for([&](const LogEntry& e) { return e.kind == kind && e.connection == connection; }, limit);
}

void ServerLog::set_listener(std::function<void(const LogEntry&)> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

std::string ServerLog::dump() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& e : entries_) out += format_entry(e) + "\n";
  return out;
}

}  // namespace velmora_test::chat_server
