#include <libsecret/secret.h>

#include <string>

#include "platform/os/credentials.h"

namespace platform::os {

namespace {

// Both attributes are part of every lookup, so entries of other programs never match.
const SecretSchema kSchema = {"org.velmora.Velmora.Credential",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

CredentialError failure_of(GError* error) {
  CredentialError out{CredentialErrc::Failed, error != nullptr && error->message != nullptr
                                                  ? std::string(error->message)
                                                  : std::string("the Secret Service failed")};
  if (error != nullptr) g_error_free(error);
  return out;
}

class SecretServiceStore final : public CredentialStore {
 public:
  CredentialResult<std::vector<std::uint8_t>> read(std::string_view service, std::string_view user) override {
    const std::string s(service);
    const std::string u(user);
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(&kSchema, nullptr, &error, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return std::unexpected(failure_of(error));
    }
    if (value == nullptr) return std::unexpected(CredentialError{CredentialErrc::NoEntry, "no such entry"});
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::vector<std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(bytes),
                                  reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return out;
  }

  CredentialResult<void> write(std::string_view service, std::string_view user,
                               std::span<const std::uint8_t> secret) override {
    const std::string s(service);
    const std::string u(user);
    const std::string label = "Velmora " + u;
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "application/octet-stream");
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                          "service", s.c_str(), "user", u.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr || stored == FALSE) return std::unexpected(failure_of(error));
    return {};
  }

  CredentialResult<void> remove(std::string_view service, std::string_view user) override {
    const std::string s(service);
    const std::string u(user);
    GError* error = nullptr;
    secret_password_clear_sync(&kSchema, nullptr, &error, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(failure_of(error));
    return {};
  }

  std::string description() const override { return "Secret Service"; }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace platform::os
