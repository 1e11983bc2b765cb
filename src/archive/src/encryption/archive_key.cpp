#include "velmora/archive/archive_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "internal/support.h"
#include "zadazi/base/io_error.h"
#include "zadazi/crypto/encoding.h"
#include "zadazi/crypto/random.h"

namespace velmora::archive {

using archive_internal::io_error;

namespace base = zadazi::base;
namespace crypto = zadazi::crypto;
namespace os = platform::os;
namespace fs = std::filesystem;

namespace {

constexpr char kPlainHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// The first 16 bytes of the file; none when it is absent or empty.
Result<std::optional<std::array<std::uint8_t, 16>>> read_header(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::array<std::uint8_t, 16>>();
    return std::unexpected(io_error(errno));
  }
  std::array<std::uint8_t, 16> header{};
  std::size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = ::read(fd, header.data() + got, header.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return std::unexpected(io_error(code));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got == 0) return std::optional<std::array<std::uint8_t, 16>>();
  if (got < header.size()) {
    return std::unexpected(base::IoError(base::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  return std::optional<std::array<std::uint8_t, 16>>(header);
}

bool is_plain_header(const std::array<std::uint8_t, 16>& header) {
  return std::memcmp(header.data(), kPlainHeader, sizeof kPlainHeader) == 0;
}

Result<bool> path_exists(const fs::path& path) {
  std::error_code ec;
  const bool present = fs::exists(path, ec);
  if (ec) return std::unexpected(io_error(ec.value()));
  return present;
}

constexpr char kMissingKey[] =
    "The archive is encrypted but its OS keyring key is missing. Restore the original keyring; the archive has not "
    "been changed";

Result<ArchiveKey> key_of(std::vector<std::uint8_t>& secret, const Salt& salt) {
  ArchiveKey key;
  std::copy_n(secret.data(), 32, key.bytes.data());
  key.salt = salt;
  crypto::secure_wipe(secret);
  return key;
}

}  // namespace

Result<bool> is_plain_sqlite_file(const fs::path& path) {
  auto header = read_header(path);
  if (!header) return std::unexpected(std::move(header).error());
  return !header->has_value() || is_plain_header(**header);
}

namespace archive_key {

std::string entry_user_name(const Salt& salt) { return "archive-" + crypto::hex_lower(salt); }

Result<std::string> entry_user_name(const fs::path& archive_path) {
  auto header = read_header(archive_path);
  if (!header) return std::unexpected(std::move(header).error());
  if (!header->has_value() || is_plain_header(**header)) {
    return std::unexpected(base::make_error("The archive is not encrypted"));
  }
  return entry_user_name(**header);
}

base::DynError keyring_error_text(const os::CredentialError& error) {
  return base::make_error(std::string(error.text));
}

KeyText sql_literal(const ArchiveKey& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(2 + 64 + 32 + 1, '\0');
  text[0] = 'x';
  text[1] = '\'';
  std::size_t at = 2;
  for (const std::uint8_t b : key.bytes.span()) {
    text[at++] = kHex[b >> 4];
    text[at++] = kHex[b & 0x0f];
  }
  for (const std::uint8_t b : key.salt) {
    text[at++] = kHex[b >> 4];
    text[at++] = kHex[b & 0x0f];
  }
  text[at] = '\'';
  return KeyText(std::move(text));
}

Result<ArchiveKey> create(os::CredentialStore& store, const Salt& salt) {
  const std::string user = entry_user_name(salt);
  ArchiveKey key;
  key.salt = salt;
  crypto::os_random(key.bytes.span());
  if (auto written = store.write(kServiceName, user, key.bytes.span()); !written) {
    return std::unexpected(
        base::add_context("Could not save the archive key in the OS keyring", keyring_error_text(written.error())));
  }
  auto back = store.read(kServiceName, user);
  if (!back) {
    return std::unexpected(
        base::add_context("Could not verify the saved archive key", keyring_error_text(back.error())));
  }
  const bool same = back->size() == 32 && crypto::constant_time_equal(*back, key.bytes.view());
  crypto::secure_wipe(*back);
  if (!same) return std::unexpected(base::make_error("The OS keyring did not retain the archive key"));
  return key;
}

Result<ArchiveKey> get_or_create(const fs::path& path, os::CredentialStore& store) {
  const fs::path folder = path.parent_path();
  if (folder.empty()) return std::unexpected(base::make_error("Archive has no parent directory"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error(ec.value()));

  auto header = read_header(path);
  if (!header) return std::unexpected(std::move(header).error());
  const bool plain = !header->has_value() || is_plain_header(**header);
  // A file that is not encrypted yet gets a salt of its own now; an encrypted one carries its salt.
  Salt salt{};
  if (plain) {
    crypto::os_random(salt);
  } else {
    salt = **header;
  }
  const std::string user = entry_user_name(salt);
  auto secret = store.read(kServiceName, user);
  if (secret && secret->size() == 32) return key_of(*secret, salt);
  if (secret) {
    crypto::secure_wipe(*secret);
    auto present = path_exists(path);
    if (!present) return std::unexpected(std::move(present).error());
    if (*present) return std::unexpected(base::make_error("The archive key in the OS keyring is invalid"));
    return create(store, salt);
  }
  if (secret.error().kind == os::CredentialErrc::NoEntry) {
    if (plain) return create(store, salt);
    return std::unexpected(base::make_error(kMissingKey));
  }
  return std::unexpected(
      base::add_context("Unlock your OS keyring and restart Velmora", keyring_error_text(secret.error())));
}

Result<void> move_for_account(const fs::path& old_path, const fs::path& new_path, os::CredentialStore& store) {
  auto plain = is_plain_sqlite_file(old_path);
  if (!plain) return std::unexpected(std::move(plain).error());
  if (*plain) return {};
  if (old_path.parent_path().empty() || new_path.parent_path().empty()) {
    return std::unexpected(base::make_error("Archive has no parent directory"));
  }
  // The entry is named by the file's salt, which moves with the file: only check that the key is there, so
  // the caller does not move an archive whose key is already lost.
  auto user = entry_user_name(old_path);
  if (!user) return std::unexpected(std::move(user).error());
  auto secret = store.read(kServiceName, *user);
  if (secret) {
    const bool valid = secret->size() == 32;
    crypto::secure_wipe(*secret);
    if (!valid) return std::unexpected(base::make_error("The archive key in the OS keyring is invalid"));
    return {};
  }
  if (secret.error().kind == os::CredentialErrc::NoEntry) return std::unexpected(base::make_error(kMissingKey));
  return std::unexpected(
      base::add_context("Unlock your OS keyring and restart Velmora", keyring_error_text(secret.error())));
}

Result<void> delete_entry(os::CredentialStore& store, std::string_view user) {
  if (auto removed = store.remove(kServiceName, user); !removed) {
    return std::unexpected(keyring_error_text(removed.error()));
  }
  return {};
}

}  // namespace archive_key

}  // namespace velmora::archive
