#include "zadazi/media/media_encryptor.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cassert>

#include "zadazi/crypto/sidecar.h"

namespace zadazi::media {

namespace {
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
constexpr std::size_t kMacLength = 10;
}  // namespace

struct MediaEncryptor::State {
  MediaKey media_key{};
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher;
  crypto::Hmac file_mac;
  crypto::Sha256 plain_hash;
  crypto::Sha256 enc_hash;
  std::uint64_t plaintext_length = 0;
  std::array<std::uint8_t, 16> pending{};
  std::size_t pending_length = 0;
  std::optional<crypto::SidecarBuilder> sidecar;

  explicit State(const MediaKeys& keys) : file_mac(crypto::Hmac::sha256(keys.mac_key.view())) {}
  ~State() {
    crypto::secure_wipe(media_key);
    crypto::secure_wipe(pending);
  }
};

MediaEncryptor::MediaEncryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
MediaEncryptor::MediaEncryptor(MediaEncryptor&&) noexcept = default;
MediaEncryptor& MediaEncryptor::operator=(MediaEncryptor&&) noexcept = default;
MediaEncryptor::~MediaEncryptor() = default;

std::expected<MediaEncryptor, std::string> MediaEncryptor::with_key(const MediaKey& media_key, MediaType type,
                                                                    bool sidecar) {
  auto keys = MediaKeys::derive(media_key, type);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto state = std::make_unique<State>(*keys);
  state->media_key = media_key;
  state->cipher.reset(EVP_CIPHER_CTX_new());
  if (!state->cipher ||
      EVP_EncryptInit_ex(state->cipher.get(), EVP_aes_256_cbc(), nullptr, keys->cipher_key.data(), keys->iv.data()) !=
          1 ||
      EVP_CIPHER_CTX_set_padding(state->cipher.get(), 0) != 1)
    return std::unexpected(std::string("AES-256-CBC could not be set up"));
  state->file_mac.update(keys->iv.view());
  if (sidecar) state->sidecar.emplace(keys->mac_key.view());
  return MediaEncryptor(std::move(state));
}

std::expected<MediaEncryptor, std::string> MediaEncryptor::with_random_key(MediaType type, bool sidecar) {
  auto key = generate_media_key();
  auto made = with_key(key, type, sidecar);
  crypto::secure_wipe(key);
  return made;
}

void MediaEncryptor::encrypt_blocks(crypto::ByteView blocks, std::vector<std::uint8_t>& out) {
  assert(blocks.size() % 16 == 0);
  if (blocks.empty()) return;
  const std::size_t start = out.size();
  out.insert(out.end(), blocks.begin(), blocks.end());
  int written = 0;
  // In place: CBC chaining across calls is kept by the context.
  const int ok = EVP_EncryptUpdate(state_->cipher.get(), out.data() + start, &written, out.data() + start,
                                   static_cast<int>(blocks.size()));
  assert(ok == 1 && static_cast<std::size_t>(written) == blocks.size());
  (void)ok;
  const crypto::ByteView cipher(out.data() + start, blocks.size());
  state_->file_mac.update(cipher);
  state_->enc_hash.update(cipher);
  if (state_->sidecar) state_->sidecar->feed(cipher);
}

void MediaEncryptor::update(crypto::ByteView plaintext, std::vector<std::uint8_t>& out) {
  auto& s = *state_;
  s.plain_hash.update(plaintext);
  s.plaintext_length += plaintext.size();
  if (s.pending_length > 0) {
    const std::size_t need = 16 - s.pending_length;
    if (plaintext.size() < need) {
      std::copy(plaintext.begin(), plaintext.end(), s.pending.begin() + static_cast<std::ptrdiff_t>(s.pending_length));
      s.pending_length += plaintext.size();
      return;
    }
    std::copy_n(plaintext.begin(), need, s.pending.begin() + static_cast<std::ptrdiff_t>(s.pending_length));
    encrypt_blocks(s.pending, out);
    s.pending_length = 0;
    plaintext = plaintext.subspan(need);
  }
  // Large inputs go in runs, so that the MAC and hashes read the ciphertext while it is still in cache.
  constexpr std::size_t kRun = 65536;
  const std::size_t whole = plaintext.size() / 16 * 16;
  for (std::size_t at = 0; at < whole; at += kRun)
    encrypt_blocks(plaintext.subspan(at, std::min(kRun, whole - at)), out);
  const auto rest = plaintext.subspan(whole);
  std::copy(rest.begin(), rest.end(), s.pending.begin());
  s.pending_length = rest.size();
}

MediaEncryptionResult MediaEncryptor::finish(std::vector<std::uint8_t>& out) && {
  auto& s = *state_;
  const auto pad = static_cast<std::uint8_t>(16 - s.pending_length);
  std::fill(s.pending.begin() + static_cast<std::ptrdiff_t>(s.pending_length), s.pending.end(), pad);
  encrypt_blocks(s.pending, out);
  const auto tag = s.file_mac.finalize();
  const crypto::ByteView mac(tag.data(), kMacLength);
  out.insert(out.end(), mac.begin(), mac.end());
  s.enc_hash.update(mac);
  MediaEncryptionResult result;
  if (s.sidecar) {
    s.sidecar->feed(mac);
    result.sidecar = std::move(*s.sidecar).finish();
  }
  result.media_key = s.media_key;
  result.file_sha256 = s.plain_hash.finalize();
  result.file_enc_sha256 = s.enc_hash.finalize();
  result.file_length = s.plaintext_length;
  return result;
}

std::expected<EncryptedMedia, std::string> encrypt_media_for_upload(crypto::ByteView plaintext, MediaType type,
                                                                    std::optional<MediaKey> media_key,
                                                                    SidecarChoice sidecar) {
  const bool keep = sidecar == SidecarChoice::Yes || (sidecar == SidecarChoice::ByType && sidecar_by_default(type));
  auto encryptor =
      media_key ? MediaEncryptor::with_key(*media_key, type, keep) : MediaEncryptor::with_random_key(type, keep);
  if (media_key) crypto::secure_wipe(*media_key);
  if (!encryptor) return std::unexpected(std::move(encryptor.error()));
  EncryptedMedia media;
  media.data.reserve(static_cast<std::size_t>(encrypted_media_size(plaintext.size())));
  encryptor->update(plaintext, media.data);
  auto result = std::move(*encryptor).finish(media.data);
  media.sidecar = std::move(result.sidecar);
  media.media_key = result.media_key;
  media.file_sha256 = result.file_sha256;
  media.file_enc_sha256 = result.file_enc_sha256;
  return media;
}

}  // namespace zadazi::media
