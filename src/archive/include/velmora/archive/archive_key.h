// The archive's key: 32 random bytes kept in the OS credential store, never in a file of the program unless
// the user asked for the basic store on the command line. An entry is named after the archive itself, not
// after its folder: "archive-" and the hex of the 16-byte salt that begins every encrypted archive file. The
// salt is chosen before the file is written and never changes, so a moved, copied or re-mounted archive
// finds its key. A new key is never made while an encrypted archive exists.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os/credentials.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/base/try.h"
#include "zadazi/crypto/secret.h"

namespace velmora::archive {

template <typename T>
using Result = std::expected<T, zadazi::base::DynError>;

using Salt = std::array<std::uint8_t, 16>;

struct ArchiveKey {
  zadazi::crypto::Secret32 bytes;
  Salt salt{};
};

// A text that holds key material; wiped when it goes. Not copyable.
class KeyText {
 public:
  explicit KeyText(std::string text) : text_(std::move(text)) {}
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;
  ~KeyText() { zadazi::crypto::secure_wipe(text_.data(), text_.size()); }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// True when the file is absent or empty or begins with the plain SQLite header; false for 16 other bytes; an
// error for a file of 1 to 15 bytes or one that cannot be read.
[[nodiscard]] Result<bool> is_plain_sqlite_file(const std::filesystem::path& path);

namespace archive_key {

inline constexpr std::string_view kServiceName = "org.velmora.Velmora";

// The key for the archive at `path`, from the store, or a new one where the decision rules allow it.
[[nodiscard]] Result<ArchiveKey> get_or_create(const std::filesystem::path& path, platform::os::CredentialStore& store);
// Makes, stores and verifies a new key under the entry of `salt`.
[[nodiscard]] Result<ArchiveKey> create(platform::os::CredentialStore& store, const Salt& salt);
// "x'" + 64 hex digits of the key + 32 of the salt + "'": SQLCipher's raw key with its salt given.
[[nodiscard]] KeyText sql_literal(const ArchiveKey& key);
[[nodiscard]] std::string entry_user_name(const Salt& salt);
// The entry's name for an encrypted archive file (its salt read from the file's first 16 bytes).
[[nodiscard]] Result<std::string> entry_user_name(const std::filesystem::path& archive_path);
[[nodiscard]] zadazi::base::DynError keyring_error_text(const platform::os::CredentialError& error);
// The entry follows the file, so a move needs no copy; checks that the old archive's key is there.
[[nodiscard]] Result<void> move_for_account(const std::filesystem::path& old_path,
                                            const std::filesystem::path& new_path,
                                            platform::os::CredentialStore& store);
// Deletes the entry; a missing one is no failure.
[[nodiscard]] Result<void> delete_entry(platform::os::CredentialStore& store, std::string_view user);

}  // namespace archive_key

}  // namespace velmora::archive
