#include "zadazi/media/media_keys.h"

#include <algorithm>

#include "zadazi/crypto/hkdf.h"
#include "zadazi/crypto/random.h"

namespace zadazi::media {
namespace {

struct KindRow {
  std::string_view label;
  std::string_view path;
  DownloadRule rule;
};

// Indexed by the kind's value.
constexpr std::array<KindRow, 16> kKinds{{
    {"WhatsApp Image Keys", "/mms/image", DownloadRule::Either},
    {"WhatsApp Video Keys", "/mms/video", DownloadRule::Either},
    {"WhatsApp Audio Keys", "/mms/audio", DownloadRule::Either},
    {"WhatsApp Document Keys", "/mms/document", DownloadRule::Either},
    {"WhatsApp History Keys", "/mms/md-msg-hist", DownloadRule::Either},
    {"WhatsApp App State Keys", "/mms/md-app-state", DownloadRule::Either},
    {"WhatsApp Image Keys", "/mms/image", DownloadRule::Either},
    {"WhatsApp Sticker Pack Keys", "/mms/sticker-pack", DownloadRule::Either},
    {"WhatsApp Sticker Pack Thumbnail Keys", "/mms/thumbnail-sticker-pack", DownloadRule::Either},
    {"WhatsApp Link Thumbnail Keys", "/mms/thumbnail-link", DownloadRule::Either},
    {"WhatsApp Image Keys", "/product/image", DownloadRule::PlaintextOnly},
    {"Group History", "/mms/group-history", DownloadRule::Either},
    {"WhatsApp Music Artwork Keys", "/mms/music-artwork", DownloadRule::EncryptedOnly},
    {"WhatsApp Music Artwork Keys", "/mms/newsletter-music-artwork", DownloadRule::PlaintextOnly},
    {"WhatsApp Audio Keys", "/mms/audio", DownloadRule::Either},
    {"WhatsApp Video Keys", "/mms/video", DownloadRule::Either},
}};

const KindRow& row(MediaType type) noexcept { return kKinds[static_cast<std::size_t>(type) % kKinds.size()]; }

crypto::ByteView bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string_view info_label(MediaType type) noexcept { return row(type).label; }
std::string_view upload_path(MediaType type) noexcept { return row(type).path; }
bool sidecar_by_default(MediaType type) noexcept { return ((0xC006u >> static_cast<unsigned>(type)) & 1u) != 0; }
DownloadRule download_rule(MediaType type) noexcept { return row(type).rule; }

std::expected<MediaKeys, std::string> MediaKeys::derive(crypto::ByteView media_key, MediaType type) {
  crypto::Secret<112> expanded;
  if (auto done = crypto::hkdf_sha256({}, media_key, bytes_of(info_label(type)), expanded.span()); !done)
    return std::unexpected("HKDF expand failed: " + std::string(done.error().message()));
  MediaKeys keys;
  const auto out = expanded.view();
  keys.iv = crypto::Secret<16>(out.subspan(0, 16));
  keys.cipher_key = crypto::Secret32(out.subspan(16, 32));
  keys.mac_key = crypto::Secret32(out.subspan(48, 32));
  keys.ref_key = crypto::Secret32(out.subspan(80, 32));
  return keys;
}

MediaKey generate_media_key() {
  MediaKey key{};
  crypto::thread_rng_fill(key);
  return key;
}

}  // namespace zadazi::media
