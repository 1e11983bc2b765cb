#include "velmora_test/chat_server/history_chunk.h"

#include <zlib.h>

#include <stdexcept>

namespace velmora_test::chat_server {

namespace {

// Protobuf fields written one by one.
struct Record {
  Bytes out;
  Record& number(std::uint32_t field, std::uint64_t v) {
    varint(std::uint64_t{field} << 3);
    varint(v);
    return *this;
  }
  Record& text(std::uint32_t field, std::string_view s) {
    return chunk(field, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  Record& nested(std::uint32_t field, const Record& r) { return chunk(field, r.out.data(), r.out.size()); }
  Record& blob(std::uint32_t field, const Bytes& b) { return chunk(field, b.data(), b.size()); }

 private:
  void varint(std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  Record& chunk(std::uint32_t field, const std::uint8_t* data, std::size_t size) {
    varint((std::uint64_t{field} << 3) | 2);
    varint(size);
    out.insert(out.end(), data, data + size);
    return *this;
  }
};

Record stored_message(const std::string& chat, const HistoryMessage& m) {
  Record key;
  key.text(1, chat).number(2, m.from_me ? 1 : 0).text(3, m.id);
  if (m.participant) key.text(4, *m.participant);
  Record info;
  info.nested(1, key).nested(2, Record().text(1, m.text)).number(3, static_cast<std::uint64_t>(m.t));
  if (m.status) info.number(4, *m.status);
  if (m.participant) info.text(5, *m.participant);
  return info;
}

Bytes deflated(const Bytes& plain) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), Z_BEST_SPEED) != Z_OK)
    throw std::runtime_error("zlib could not compress a history chunk");
  out.resize(size);
  return out;
}

Record history_record(std::uint32_t sync_type, const std::vector<HistoryConversation>& conversations,
                      const std::vector<std::pair<std::string, std::string>>& push_names) {
  Record sync;
  sync.number(1, sync_type);
  for (const auto& c : conversations) {
    Record conv;
    conv.text(1, c.chat);
    std::uint64_t order = 0;
    for (const auto& m : c.messages) conv.nested(2, Record().nested(1, stored_message(c.chat, m)).number(2, order++));
    if (c.unread) conv.number(6, *c.unread);
    if (c.name) conv.text(13, *c.name);
    if (c.archived) conv.number(16, *c.archived ? 1 : 0);
    if (c.pinned_at) conv.number(24, *c.pinned_at);
    sync.nested(2, conv);
  }
  for (const auto& [address, name] : push_names) sync.nested(7, Record().text(1, address).text(2, name));
  return sync;
}

}  // namespace

Bytes history_chunk(std::uint32_t sync_type, const std::vector<HistoryConversation>& conversations,
                    const std::vector<std::pair<std::string, std::string>>& push_names) {
  return deflated(history_record(sync_type, conversations, push_names).out);
}

Bytes history_chunk_with_broken_names(const std::vector<HistoryConversation>& conversations) {
  // A varint that never ends.
  return deflated(history_record(3, conversations, {}).blob(7, Bytes{0x08, 0xFF, 0xFF}).out);
}

Bytes inline_history_notice(std::uint32_t sync_type, const Bytes& chunk, std::optional<std::uint32_t> progress,
                            std::optional<std::uint32_t> chunk_order) {
  Record notice;
  notice.number(6, sync_type);
  if (chunk_order) notice.number(7, *chunk_order);
  if (progress) notice.number(9, *progress);
  notice.blob(11, chunk);
  Record control;
  control.number(2, 5).nested(6, notice);
  return Record().nested(12, control).out;
}

}  // namespace velmora_test::chat_server
