#include "zadazi/send/participant_hash.h"

#include <fmt/format.h>
#include <platform/log/log.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "zadazi/crypto/digest.h"
#include "zadazi/crypto/encoding.h"

namespace zadazi::send {

std::string PhashError::message() const {
  return fmt::format("participant list is too large to hash: {} bytes of rendered JIDs", bytes);
}

void write_phash_form(const binary::Jid& jid, std::string& out) {
  const std::string_view server = binary::jid_server_name(jid.server);
  if (jid.user.empty()) {
    out.append(server);
    return;
  }
  out.append(jid.user.view());
  out.append(".0:");
  char digits[8];
  const auto res = std::to_chars(digits, digits + sizeof digits, jid.device);
  out.append(digits, res.ptr);
  out.push_back('@');
  out.append(server);
}

std::expected<std::string, PhashError> participant_hash_of_texts(std::string_view buffer, std::span<TextSpan> spans) {
  if (buffer.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(PhashError{buffer.size()});
  auto text = [&](const TextSpan& s) { return buffer.substr(s.first, s.second - s.first); };
  if (spans.size() >= 2) {
    std::stable_sort(spans.begin(), spans.end(),
                     [&](const TextSpan& a, const TextSpan& b) { return text(a) < text(b); });
  }
  crypto::Sha256 sha;
  for (const auto& s : spans) sha.update(text(s));
  const auto digest = sha.finalize();
  return "2:" + crypto::base64_encode(std::span(digest).first(6));
}

std::expected<std::string, PhashError> participant_hash(std::span<const binary::Jid> devices) {
  std::string buffer;
  buffer.reserve(36 * devices.size());
  std::vector<TextSpan> spans;
  spans.reserve(devices.size());
  for (const auto& jid : devices) {
    const std::size_t start = buffer.size();
    write_phash_form(jid, buffer);
    // Offsets beyond 32 bits only arise past the size limit, which the hash refuses below.
    spans.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(buffer.size()));
  }
  return participant_hash_of_texts(buffer, spans);
}

std::optional<std::string> phash_or_warn(std::expected<std::string, PhashError> hash, PhashUse use) {
  if (hash) return std::move(*hash);
  if (use == PhashUse::Group) {
    platform::log::warn("zadazi::send::resolved_devices", "Failed to compute group phash: {}", hash.error().message());
  } else {
    platform::log::warn("zadazi::send::participant_hash", "Failed to compute DM phash: {}", hash.error().message());
  }
  return std::nullopt;
}

std::optional<std::string> direct_message_phash(std::span<const binary::Jid> devices) {
  return phash_or_warn(participant_hash(devices), PhashUse::Direct);
}

bool participant_hash_matches(std::span<const binary::Jid> devices, std::string_view hash) {
  const auto computed = participant_hash(devices);
  return computed && *computed == hash;
}

}  // namespace zadazi::send
