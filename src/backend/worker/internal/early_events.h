// Receipt marks and reaction records that reached the worker before their message was filed. Both queues
// keep insertion order, hold at most 512 entries (the oldest goes first) and forget entries an hour old.
// Lives in memory only, on the worker's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace velmora::backend::worker {

using WallClock = std::chrono::system_clock;

// One reaction as the reaction filer takes it: an emoji (empty: removed), or a sealed payload still to open.
struct ReactionRecord {
  std::string chat;
  std::string target_id;
  std::string sender;
  bool from_me = false;
  std::string emoji;
  std::optional<std::vector<std::uint8_t>> enc_payload;
  std::optional<std::vector<std::uint8_t>> enc_iv;
  std::int64_t sender_time_ms = 0;
  WallClock::time_point arrived{};
};

class EarlyEventBuffer {
 public:
  static constexpr std::size_t kLimit = 512;
  static constexpr auto kLife = std::chrono::seconds(3600);

  struct Mark {
    std::string chat;
    std::string id;
    WallClock::time_point noted{};
    std::uint8_t flags = 0;
  };

  void note_mark(const std::string& chat, const std::string& id, std::uint8_t flags,
                 WallClock::time_point now = WallClock::now());
  // The flags of the message's mark, which leaves the buffer; none when there was none.
  [[nodiscard]] std::optional<std::uint8_t> take_mark(const std::string& chat, const std::string& id);
  // An older record of the same sender and message than the kept one is dropped; a later or equal one
  // replaces it in place.
  void note_record(ReactionRecord record, WallClock::time_point now = WallClock::now());
  // The message's records, by sender time (ties in queue order); they leave the buffer.
  [[nodiscard]] std::vector<ReactionRecord> take_records(const std::string& chat, const std::string& id);
  void prune(WallClock::time_point now);

  [[nodiscard]] std::deque<Mark>& marks() noexcept { return marks_; }
  [[nodiscard]] std::deque<ReactionRecord>& records() noexcept { return records_; }

 private:
  std::deque<Mark> marks_;
  std::deque<ReactionRecord> records_;
};

}  // namespace velmora::backend::worker
