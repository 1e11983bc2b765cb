#include "velmora_test/chat_server/payload_fields.h"

namespace velmora_test::chat_server {

namespace {

std::optional<std::uint64_t> varint_at(std::span<const std::uint8_t> in, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
    const std::uint8_t b = in[at++];
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PayloadFields> PayloadFields::read(std::span<const std::uint8_t> in) {
  PayloadFields out;
  std::size_t at = 0;
  while (at < in.size()) {
    const auto key = varint_at(in, at);
    if (!key || (*key >> 3) == 0) return std::nullopt;
    Field f{static_cast<std::uint32_t>(*key >> 3), static_cast<std::uint32_t>(*key & 7), 0, {}};
    if (f.wire == 0) {
      const auto v = varint_at(in, at);
      if (!v) return std::nullopt;
      f.value = *v;
    } else if (f.wire == 2) {
      const auto len = varint_at(in, at);
      if (!len || *len > in.size() - at) return std::nullopt;
      f.bytes.assign(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + *len));
      at += *len;
    } else if (f.wire == 1 || f.wire == 5) {
      const std::size_t n = f.wire == 5 ? 4 : 8;
      if (in.size() - at < n) return std::nullopt;
      at += n;
    } else {
      return std::nullopt;
    }
    out.fields_.push_back(std::move(f));
  }
  return out;
}

std::optional<PayloadFields> PayloadFields::sub(std::initializer_list<std::uint32_t> path) const {
  std::optional<PayloadFields> level = *this;
  for (const std::uint32_t number : path) {
    std::optional<PayloadFields> next;
    for (const Field& f : level->fields_)
      if (f.number == number && f.wire == 2) {
        next = read(f.bytes);
        break;
      }
    if (!next) return std::nullopt;
    level = std::move(next);
  }
  return level;
}

std::optional<std::string> PayloadFields::text(std::uint32_t number) const {
  for (const Field& f : fields_)
    if (f.number == number && f.wire == 2) return std::string(f.bytes.begin(), f.bytes.end());
  return std::nullopt;
}

std::optional<std::uint64_t> PayloadFields::varint(std::uint32_t number) const {
  for (const Field& f : fields_)
    if (f.number == number && f.wire == 0) return f.value;
  return std::nullopt;
}

bool PayloadFields::has(std::uint32_t number) const {
  for (const Field& f : fields_)
    if (f.number == number) return true;
  return false;
}

}  // namespace velmora_test::chat_server
