// The operating system's credential store, reduced to what the program needs of it: entries addressed by a
// service name and a user name, each holding one binary secret, read (telling a missing entry apart from
// any other failure), written and removed. Two stores: the desktop's Secret Service (through libsecret), and
// the basic store the user may ask for on the command line, which keeps each secret in a 0600 file of a
// folder of the caller's choice. No store logs a secret; read secrets are the caller's to wipe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::os {

enum class CredentialErrc : std::uint8_t {
  NoEntry = 1,  // the store answered, and holds no such entry
  Failed,       // the store could not be reached or refused the request; the text says why
};

struct CredentialError {
  CredentialErrc kind = CredentialErrc::Failed;
  std::string text;
  [[nodiscard]] const std::string& message() const noexcept { return text; }
};

template <typename T>
using CredentialResult = std::expected<T, CredentialError>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret's bytes; NoEntry when there is none.
  [[nodiscard]] virtual CredentialResult<std::vector<std::uint8_t>> read(std::string_view service,
                                                                         std::string_view user) = 0;
  // Creates the entry or replaces its secret.
  [[nodiscard]] virtual CredentialResult<void> write(std::string_view service, std::string_view user,
                                                     std::span<const std::uint8_t> secret) = 0;
  // A missing entry is no failure.
  [[nodiscard]] virtual CredentialResult<void> remove(std::string_view service, std::string_view user) = 0;
  // Where the secrets are kept, for the settings to show: "Secret Service" or the basic store's folder.
  [[nodiscard]] virtual std::string description() const = 0;
};

// The Secret Service on the session bus (org.freedesktop.secrets), in its default collection.
[[nodiscard]] std::unique_ptr<CredentialStore> make_secret_service_store();
// Secrets as files "<user>.key" (0600) in `folder`, which is created 0700 when missing. Writes are atomic.
[[nodiscard]] std::unique_ptr<CredentialStore> make_file_store(std::filesystem::path folder);

}  // namespace platform::os
