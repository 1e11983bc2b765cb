#include "zadazi/messages/sticker_pack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_schema/message.schema.h"
#include "test_bytes.h"

namespace zadazi::messages {
namespace sticker_pack_tests {

using test_bytes::Bytes;
using test_bytes::hex;
using test_bytes::text;

std::string error_of(const std::expected<StickerPackArchive, base::DynError>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t le16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

// The entry names of a stored archive, read through its central directory.
std::vector<std::string> entry_names(const Bytes& zip) {
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(le32(zip, end), 0x06054B50u);
  const std::uint16_t count = le16(zip, end + 10);
  std::size_t at = le32(zip, end + 16);
  std::vector<std::string> names;
  for (std::uint16_t i = 0; i < count; ++i) {
    EXPECT_EQ(le32(zip, at), 0x02014B50u);
    const std::uint16_t length = le16(zip, at + 28);
    names.emplace_back(zip.begin() + static_cast<std::ptrdiff_t>(at + 46),
                       zip.begin() + static_cast<std::ptrdiff_t>(at + 46 + length));
    at += 46 + length;
  }
  return names;
}

constexpr std::string_view kAbcName = "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0.webp";

TEST(StickerPack, ArchiveBytesAndRecords) {
  // Built independently and read back with a stock ZIP reader: tray "p.webp" = "T", one sticker "abc".
  const Bytes expected =
      hex("504b030414000000000000000000607a04be010000000100000006000000702e7765627054504b030414000000000000000000c2"
          "412435030000000300000030000000756e6757763438427a2d704251554465586134694937414459614f5746337163744244"
          "5f596649414661302e77656270616263504b0102140014000000000000000000607a04be0100000001000000060000000000"
          "000000000000000000000000702e77656270504b0102140014000000000000000000c24124350300000003000000300000"
          "000000000000000000000025000000756e6757763438427a2d704251554465586134694937414459614f5746337163744244"
          "5f596649414661302e77656270504b0506000000000200020092000000760000000000");
  const Bytes abc = text("abc");
  const Bytes tray = text("T");
  const StickerInput inputs[] = {{{"😀", "🎉"}, "wave", abc}};
  auto pack = build_sticker_pack("p", inputs, tray);
  ASSERT_TRUE(pack) << error_of(pack);
  EXPECT_EQ(pack->zip, expected);
  EXPECT_EQ(pack->tray_file_name, "p.webp");
  ASSERT_EQ(pack->stickers.size(), 1u);
  const auto& record = pack->stickers[0];
  EXPECT_EQ(record.field1, std::string(kAbcName));
  EXPECT_EQ(record.field2, false);
  EXPECT_EQ(record.field3, (std::vector<std::string>{"😀", "🎉"}));
  EXPECT_EQ(record.field4, "wave");
  EXPECT_EQ(record.field5, false);
  EXPECT_EQ(record.field6, "image/webp");
  EXPECT_FALSE(record.field7.has_value());
  EXPECT_EQ(sticker_file_name(abc), kAbcName);
}

TEST(StickerPack, IdenticalStickersShareOneEntryAndTheTrayComesFirst) {
  const Bytes abc = text("abc");
  const Bytes other = text("xyz");
  const StickerInput inputs[] = {{{"a"}, std::nullopt, abc}, {{"b"}, std::nullopt, other}, {{"c"}, std::nullopt, abc}};
  auto pack = build_sticker_pack("pack", inputs, abc);
  ASSERT_TRUE(pack) << error_of(pack);
  const auto names = entry_names(pack->zip);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "pack.webp");
  EXPECT_EQ(names[1], kAbcName);
  EXPECT_EQ(names[2], sticker_file_name(other));
  ASSERT_EQ(pack->stickers.size(), 3u);
  EXPECT_EQ(pack->stickers[0].field1, pack->stickers[2].field1);
  EXPECT_EQ(pack->stickers[2].field3, std::vector<std::string>{"c"});
  EXPECT_FALSE(pack->stickers[0].field4.has_value());
}

TEST(StickerPack, Checks) {
  const Bytes abc = text("abc");
  const StickerInput one[] = {{{"a"}, std::nullopt, abc}};
  const std::string bad_id = "invalid pack_id: must be non-empty, <= 128 bytes, no path separators or control chars";
  struct Row {
    std::string id;
    bool accepted;
  };
  const Row rows[] = {
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {"a.b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"\x7f-ok", true},
      {"caf\xc3\xa9", true},
      {"\x1f", false},
      {" ", true},
  };
  for (const auto& row : rows) {
    auto r = build_sticker_pack(row.id, one, abc);
    EXPECT_EQ(r.has_value(), row.accepted) << row.id;
    if (!row.accepted) {
      EXPECT_EQ(error_of(r), bad_id);
    }
  }
  EXPECT_EQ(error_of(build_sticker_pack("p", {}, abc)), "sticker pack must contain at least 1 sticker");
  const std::vector<StickerInput> sixty(60, StickerInput{{"a"}, std::nullopt, abc});
  EXPECT_TRUE(build_sticker_pack("p", sixty, abc));
  const std::vector<StickerInput> sixty_one(61, StickerInput{{"a"}, std::nullopt, abc});
  EXPECT_EQ(error_of(build_sticker_pack("p", sixty_one, abc)), "sticker pack exceeds maximum of 60 stickers (got 61)");
  // The id is checked first.
  EXPECT_EQ(error_of(build_sticker_pack("", sixty_one, abc)), bad_id);
}

Bytes webp(std::initializer_list<Bytes> chunks) {
  Bytes body = text("WEBP");
  for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes out = text("RIFF");
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(body.size() >> s));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes chunk(std::string_view code, Bytes payload) {
  Bytes out = text(code);
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(payload.size() >> s));
  out.insert(out.end(), payload.begin(), payload.end());
  if (payload.size() % 2) out.push_back(0);
  return out;
}

TEST(StickerPack, AnimatedWebp) {
  struct Row {
    const char* what;
    Bytes data;
    bool animated;
  };
  const Row rows[] = {
      {"VP8X with the animation bit", webp({chunk("VP8X", hex("02000000000000000000"))}), true},
      {"VP8X without it", webp({chunk("VP8X", hex("10000000000000000000"))}), false},
      {"VP8X of size 9 with the bit", webp({chunk("VP8X", hex("020000000000000000")), chunk("XXXX", {})}), false},
      {"ANIM after an odd chunk", webp({chunk("ICCP", hex("010203")), chunk("ANIM", hex("0000000000"))}), true},
      {"ANMF", webp({chunk("VP8 ", hex("0000000000000000")), chunk("ANMF", {})}), true},
      {"still VP8", webp({chunk("VP8 ", hex("00000000000000000000"))}), false},
      {"a size past the end",
       webp({hex("5650384c"
                 "ffffff7f"
                 "00000000")}),
       false},
      {"not RIFF",
       [] {
         Bytes b = webp({chunk("ANIM", hex("00000000"))});
         b[0] = 'X';
         return b;
       }(),
       false},
      {"not WEBP",
       [] {
         Bytes b = webp({chunk("ANIM", hex("00000000"))});
         b[8] = 'X';
         return b;
       }(),
       false},
      {"short", text(std::string_view("RIFF\0\0\0\0WEBPANIM", 16)), false},
      {"empty", {}, false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_animated_webp(row.data), row.animated) << row.what;

  const Bytes animated = webp({chunk("ANIM", hex("00000000"))});
  const StickerInput inputs[] = {{{"a"}, std::nullopt, animated}};
  auto pack = build_sticker_pack("p", inputs, animated);
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->stickers[0].field2, true);
}

UploadedMedia upload(std::uint8_t seed, std::string path) {
  UploadedMedia u;
  u.direct_path = std::move(path);
  u.media_key.fill(0x11);
  u.file_sha256.fill(seed);
  u.file_enc_sha256.fill(static_cast<std::uint8_t>(seed + 1));
  u.file_length = 1000u + seed;
  return u;
}

TEST(StickerPack, Message) {
  const Bytes abc = text("abc");
  const StickerInput inputs[] = {{{"a"}, std::nullopt, abc}};
  auto pack = build_sticker_pack("p", inputs, abc);
  ASSERT_TRUE(pack);
  const auto archive = upload(1, "/zip");
  const auto thumbnail = upload(5, "/thumb");
  const StickerPackMetadata metadata{"id-1", "Name", "Publisher", "ios", "Caption"};
  auto message = build_sticker_pack_message(*pack, archive, thumbnail, metadata);
  ASSERT_TRUE(message) << message.error().message();
  ASSERT_TRUE(message->sticker_pack_message);
  const auto& m = *message->sticker_pack_message;
  EXPECT_EQ(m.field1, "id-1");
  EXPECT_EQ(m.name, "Name");
  EXPECT_EQ(m.publisher, "Publisher");
  EXPECT_EQ(m.stickers, pack->stickers);
  EXPECT_EQ(m.file_length, 1001u);
  EXPECT_EQ(m.file_sha256, std::string(32, '\x01'));
  EXPECT_EQ(m.file_enc_sha256, std::string(32, '\x02'));
  EXPECT_EQ(m.media_key, std::string(32, '\x11'));
  EXPECT_EQ(m.direct_path, "/zip");
  EXPECT_EQ(m.caption, "Caption");
  EXPECT_EQ(m.field12, "ios");
  EXPECT_EQ(m.field14, "p.webp");
  EXPECT_EQ(m.field15, "/thumb");
  EXPECT_EQ(m.field16, std::string(32, '\x05'));
  EXPECT_EQ(m.field17, std::string(32, '\x06'));
  EXPECT_EQ(m.field21, static_cast<std::int64_t>(pack->zip.size()));
  EXPECT_FALSE(m.field13 || m.field18 || m.field19 || m.field20 || m.field22 || m.context_info);

  auto other_key = thumbnail;
  other_key.media_key[31] ^= 1;
  auto refused = build_sticker_pack_message(*pack, archive, other_key, metadata);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "thumbnail must be uploaded with the same media_key as the zip");
}

}  // namespace sticker_pack_tests
}  // namespace zadazi::messages
