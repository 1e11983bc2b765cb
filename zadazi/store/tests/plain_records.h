// Session records for the cache's tests: a record carries one text (as its only archived entry) and its
// refresh mark, and rows are that text, so a test can name records and rows by a word.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "zadazi/store/session_record.h"

namespace zadazi::libsignal::engine {

inline std::string_view text_of(const SessionRecord& r) {
  if (!r.archived || r.archived->empty()) return {};
  const auto& entry = r.archived->front();
  return {reinterpret_cast<const char*>(entry.data()), entry.size()};
}
inline bool operator==(const SessionRecord& a, const SessionRecord& b) {
  return text_of(a) == text_of(b) && a.refresh_mark == b.refresh_mark;
}
inline void PrintTo(const SessionRecord& r, std::ostream* os) {
  *os << "record \"" << text_of(r) << "\"" << (r.refresh_mark ? " (marked)" : "");
}

}  // namespace zadazi::libsignal::engine

namespace zadazi::store::testing {

using libsignal::engine::text_of;

inline SessionRecord record_of(std::string_view text, bool refresh = false) {
  SessionRecord r;
  r.archived = std::make_shared<const libsignal::engine::ArchivedList>(
      libsignal::engine::ArchivedList{base::Bytes::copy_from(text)});
  r.refresh_mark = refresh;
  return r;
}

inline std::expected<SessionRecord, std::string> decode_plain(std::span<const std::uint8_t> row,
                                                              const InstanceId& /*instance*/) {
  if (row.empty()) return std::unexpected(std::string("empty session row"));
  return record_of(std::string_view(reinterpret_cast<const char*>(row.data()), row.size()));
}
inline void encode_plain(const SessionRecord& r, const InstanceId& /*instance*/, std::vector<std::uint8_t>& out) {
  const auto text = text_of(r);
  out.insert(out.end(), text.begin(), text.end());
}
inline constexpr SessionRowCodec kPlainRows{&decode_plain, &encode_plain};

// Sender-key records named by a number (held as the reservation ceiling); rows are its decimal text.
inline SenderKeyRecord sender_key_of(std::uint32_t label) {
  SenderKeyRecord r;
  r.reservation_ceiling = label;
  return r;
}
inline std::uint32_t label_of(const SenderKeyRecord& r) { return r.reservation_ceiling.value_or(0); }
inline std::expected<SenderKeyRecord, std::string> decode_plain_sender_key(std::span<const std::uint8_t> row,
                                                                           const InstanceId& /*instance*/) {
  std::uint32_t label = 0;
  if (row.empty()) return std::unexpected(std::string("empty sender key row"));
  for (const std::uint8_t c : row) {
    if (c < '0' || c > '9') return std::unexpected(std::string("sender key row is not a number"));
    label = label * 10 + (c - '0');
  }
  return sender_key_of(label);
}
inline void encode_plain_sender_key(const SenderKeyRecord& r, const InstanceId& /*instance*/,
                                    std::vector<std::uint8_t>& out) {
  const std::string text = std::to_string(label_of(r));
  out.assign(text.begin(), text.end());
}
inline constexpr SenderKeyRowCodec kPlainSenderKeys{&decode_plain_sender_key, &encode_plain_sender_key};

}  // namespace zadazi::store::testing
