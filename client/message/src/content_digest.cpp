#include "orvalis/message/content_digest.h"

#include <algorithm>
#include <optional>

#include "message_schema/message.schema.h"
#include "zadazi/crypto/digest.h"

namespace orvalis::message {

namespace {

constexpr int kMaxNesting = 100;

ContentDigest first16(const zadazi::crypto::Digest32& full) {
  ContentDigest out{};
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

class Walker {
 public:
  explicit Walker(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] std::size_t at() const noexcept { return at_; }
  [[nodiscard]] bool done() const noexcept { return at_ >= bytes_.size(); }

  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= bytes_.size()) return std::nullopt;
      const std::uint8_t b = bytes_[at_++];
      v |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  // A field's key: none when malformed (above 32 bits, field 0, wire type 6 or 7).
  std::optional<std::uint32_t> key() {
    auto k = varint();
    if (!k || *k > 0xffffffffull || (*k >> 3) == 0 || (*k & 7) > 5) return std::nullopt;
    return static_cast<std::uint32_t>(*k);
  }
  bool skip(std::size_t n) {
    if (bytes_.size() - at_ < n) return false;
    at_ += n;
    return true;
  }
  // The value of a field whose key was just read.
  bool skip_value(std::uint32_t key, int depth) {
    switch (key & 7) {
      case 0:
        return varint().has_value();
      case 1:
        return skip(8);
      case 2: {
        auto len = varint();
        return len && *len <= bytes_.size() && skip(static_cast<std::size_t>(*len));
      }
      case 3: {
        if (depth >= kMaxNesting) return false;
        while (true) {
          auto inner = this->key();
          if (!inner) return false;
          if ((*inner & 7) == 4) return (*inner >> 3) == (key >> 3);
          if (!skip_value(*inner, depth + 1)) return false;
        }
      }
      case 5:
        return skip(4);
      default:
        return false;  // an end of group with no start
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

ContentDigest digest_encoded_message(std::span<const std::uint8_t> encoded, bool skip_distribution) {
  if (!skip_distribution) return first16(zadazi::crypto::sha256(encoded));
  zadazi::crypto::Sha256 hash;
  Walker walk(encoded);
  while (!walk.done()) {
    const std::size_t start = walk.at();
    auto key = walk.key();
    if (!key || !walk.skip_value(*key, 0)) return first16(zadazi::crypto::sha256(encoded));
    if (*key == ((2u << 3) | 2u)) continue;
    hash.update(encoded.subspan(start, walk.at() - start));
  }
  return first16(hash.finalize());
}

ContentDigest encode_message_for_digest(const message_schema::Message& message, std::vector<std::uint8_t>& scratch) {
  scratch.clear();
  message_schema::encode_append(message, scratch);
  return digest_encoded_message(scratch, message.field2.has_value());
}

ContentDigest message_content_digest(const message_schema::Message& message) {
  thread_local std::vector<std::uint8_t> scratch;
  const ContentDigest digest = encode_message_for_digest(message, scratch);
  if (scratch.capacity() > kDigestScratchKept) {
    scratch.clear();
    scratch.shrink_to_fit();
    scratch.reserve(kDigestScratchKept);
  }
  return digest;
}

}  // namespace orvalis::message
