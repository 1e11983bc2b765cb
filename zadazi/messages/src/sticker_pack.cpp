#include "zadazi/messages/sticker_pack.h"

#include <zlib.h>

#include <algorithm>
#include <unordered_set>

#include "message_schema/message.schema.h"
#include "zadazi/crypto/digest.h"
#include "zadazi/crypto/encoding.h"

namespace zadazi::messages {

namespace {

bool pack_id_allowed(std::string_view id) noexcept {
  if (id.empty() || id.size() > kMaxPackIdLength) return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || c == '.' || c == '/' || c == '\\';
  });
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most 4 GiB per call.
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = crc32(crc, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(crc);
}

void put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::size_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
std::uint32_t le32(std::span<const std::uint8_t> p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
bool fourcc(std::span<const std::uint8_t> p, std::string_view code) noexcept {
  return std::equal(code.begin(), code.end(), p.begin(),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// A stored (uncompressed) ZIP archive built in one buffer.
class ZipWriter {
 public:
  void add(std::string_view name, std::span<const std::uint8_t> content) {
    const std::uint32_t crc = crc32_of(content);
    entries_.push_back({std::string(name), crc, content.size(), out_.size()});
    put32(out_, 0x04034B50);
    put16(out_, 20);
    put16(out_, 0);
    put16(out_, 0);
    put16(out_, 0);
    put16(out_, 0);
    put32(out_, crc);
    put32(out_, content.size());
    put32(out_, content.size());
    put16(out_, name.size());
    put16(out_, 0);
    out_.insert(out_.end(), name.begin(), name.end());
    out_.insert(out_.end(), content.begin(), content.end());
  }

  std::vector<std::uint8_t> finish() && {
    const std::size_t directory_offset = out_.size();
    for (const auto& e : entries_) {
      put32(out_, 0x02014B50);
      put16(out_, 20);
      put16(out_, 20);
      put16(out_, 0);
      put16(out_, 0);
      put16(out_, 0);
      put16(out_, 0);
      put32(out_, e.crc);
      put32(out_, e.size);
      put32(out_, e.size);
      put16(out_, e.name.size());
      put16(out_, 0);
      put16(out_, 0);
      put16(out_, 0);
      put16(out_, 0);
      put32(out_, 0);
      put32(out_, e.offset);
      out_.insert(out_.end(), e.name.begin(), e.name.end());
    }
    const std::size_t directory_size = out_.size() - directory_offset;
    put32(out_, 0x06054B50);
    put16(out_, 0);
    put16(out_, 0);
    put16(out_, entries_.size());
    put16(out_, entries_.size());
    put32(out_, directory_size);
    put32(out_, directory_offset);
    put16(out_, 0);
    return std::move(out_);
  }

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc;
    std::size_t size;
    std::size_t offset;
  };
  std::vector<std::uint8_t> out_;
  std::vector<Entry> entries_;
};

std::string bytes_text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

std::string sticker_file_name(std::span<const std::uint8_t> webp) {
  const auto digest = crypto::sha256(webp);
  std::string name = crypto::base64_encode(digest);
  std::erase(name, '=');
  std::replace(name.begin(), name.end(), '+', '-');
  std::replace(name.begin(), name.end(), '/', '_');
  name += ".webp";
  return name;
}

bool is_animated_webp(std::span<const std::uint8_t> data) noexcept {
  if (data.size() < 20 || !fourcc(data, "RIFF") || !fourcc(data.subspan(8), "WEBP")) return false;
  std::size_t pos = 12;
  while (data.size() - pos >= 8) {
    const auto chunk = data.subspan(pos);
    const std::uint64_t size = le32(chunk.subspan(4));
    if (fourcc(chunk, "VP8X") && size > 9 && chunk.size() > 8 && (chunk[8] & 0x02) != 0) return true;
    if (fourcc(chunk, "ANIM") || fourcc(chunk, "ANMF")) return true;
    const std::uint64_t step = 8 + size + (size & 1);
    if (step > data.size() - pos) break;
    pos += static_cast<std::size_t>(step);
  }
  return false;
}

std::expected<StickerPackArchive, base::DynError> build_sticker_pack(std::string_view pack_id,
                                                                     std::span<const StickerInput> stickers,
                                                                     std::span<const std::uint8_t> tray_webp) {
  if (!pack_id_allowed(pack_id))
    return std::unexpected(
        base::make_error("invalid pack_id: must be non-empty, <= 128 bytes, no path separators or control chars"));
  if (stickers.empty()) return std::unexpected(base::make_error("sticker pack must contain at least 1 sticker"));
  if (stickers.size() > kMaxStickersPerPack)
    return std::unexpected(
        base::make_error("sticker pack exceeds maximum of {} stickers (got {})", kMaxStickersPerPack, stickers.size()));

  StickerPackArchive pack;
  pack.tray_file_name = std::string(pack_id) + ".webp";
  ZipWriter zip;
  zip.add(pack.tray_file_name, tray_webp);
  std::unordered_set<std::string> added;
  pack.stickers.reserve(stickers.size());
  for (const auto& input : stickers) {
    std::string name = sticker_file_name(input.webp);
    if (added.insert(name).second) zip.add(name, input.webp);
    auto& record = pack.stickers.emplace_back();
    record.field1 = std::move(name);
    record.field2 = is_animated_webp(input.webp);
    record.field3 = input.emojis;
    record.field4 = input.label;
    record.field5 = false;
    record.field6 = "image/webp";
  }
  pack.zip = std::move(zip).finish();
  return pack;
}

std::expected<message_schema::Message, base::DynError> build_sticker_pack_message(const StickerPackArchive& pack,
                                                                                  const UploadedMedia& archive,
                                                                                  const UploadedMedia& thumbnail,
                                                                                  const StickerPackMetadata& metadata) {
  if (thumbnail.media_key != archive.media_key)
    return std::unexpected(base::make_error("thumbnail must be uploaded with the same media_key as the zip"));
  message_schema::Message message;
  auto& m = message.sticker_pack_message.emplace();
  m.field1 = metadata.field1;
  m.name = metadata.name;
  m.publisher = metadata.publisher;
  m.stickers = pack.stickers;
  m.file_length = archive.file_length;
  m.file_sha256 = bytes_text(archive.file_sha256);
  m.file_enc_sha256 = bytes_text(archive.file_enc_sha256);
  m.media_key = bytes_text(archive.media_key);
  m.direct_path = archive.direct_path;
  m.caption = metadata.caption;
  m.field12 = metadata.field12;
  m.field14 = pack.tray_file_name;
  m.field15 = thumbnail.direct_path;
  m.field16 = bytes_text(thumbnail.file_sha256);
  m.field17 = bytes_text(thumbnail.file_enc_sha256);
  m.field21 = static_cast<std::int64_t>(pack.zip.size());
  return message;
}

}  // namespace zadazi::messages
