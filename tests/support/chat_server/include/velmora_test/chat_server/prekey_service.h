// The service's pre-key exchanges in the "encrypt" namespace: the count of this account's one-time keys
// the server still holds, the upload that refills them (the keys are kept and can be read back), and the
// fetch of other users' bundles. Each user has a primary device and companions whose signed identities
// the primary vouches for with its account key; a test can spoil a primary's signed pre-key signature or
// make the service refuse a device. Install once per server; thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora_test/chat_server/crypto.h"
#include "velmora_test/chat_server/script.h"
#include "velmora_test/chat_server/stanza.h"

namespace velmora_test::chat_server {

class ChatServer;

struct PreKeyUpload {
  std::uint32_t registration_id = 0;
  Key32 identity{};
  std::vector<std::pair<std::uint32_t, Key32>> keys;
  std::uint32_t signed_id = 0;
  Key32 signed_key{};
  Bytes signature;
};

// A companion's signed device identity: the account key signs the companion's key, the companion signs back.
[[nodiscard]] Bytes companion_identity(const KeyPair& account, const KeyPair& companion, std::uint32_t key_index);

class PreKeyService : public std::enable_shared_from_this<PreKeyService> {
 public:
  struct Device {
    std::uint16_t id = 0;
    KeyPair identity;
    std::uint32_t registration_id = 0;
    KeyPair signed_pre_key;
    std::uint32_t signed_id = 1;
    Signature64 signature{};
    std::uint32_t one_time_id = 1;
    KeyPair one_time;
    Bytes device_identity;                // companions: the account-signed identity
    std::optional<std::uint16_t> refuse;  // an <error code> instead of the bundle
  };

  // A user (phone-number user) with its primary and the given companions.
  void add_account(const std::string& user, const std::vector<std::uint16_t>& companions);
  [[nodiscard]] Key32 identity_of(const std::string& user, std::uint16_t device) const;
  [[nodiscard]] std::optional<Device> device(const std::string& user, std::uint16_t device) const;
  // A primary device whose keys another party holds (a SignalPeer): its public bundle is handed out as given.
  void add_public_primary(const std::string& user, std::uint32_t registration_id, const Key32& identity,
                          std::uint32_t signed_id, const Key32& signed_key, const Bytes& signature,
                          std::optional<std::pair<std::uint32_t, Key32>> one_time);
  // A companion device of the user whose keys another party holds, added beside the devices it has.
  void add_public_device(const std::string& user, std::uint16_t device, std::uint32_t registration_id,
                         const Key32& identity, std::uint32_t signed_id, const Key32& signed_key,
                         const Bytes& signature, std::optional<std::pair<std::uint32_t, Key32>> one_time,
                         Bytes device_identity);
  // The primary's signed pre-key signature no longer verifies.
  void spoil_primary_signature(const std::string& user);
  void refuse(const std::string& user, std::uint16_t device, std::uint16_t code);
  // The next `n` fetches are answered with an <error code> for the whole request (and not recorded).
  void refuse_fetches(int n, std::uint16_t code);
  [[nodiscard]] int refused_fetches() const;
  // The companion's signed identity is vouched for by a key of its own instead of the account's.
  void self_sign_companion(const std::string& user, std::uint16_t device);

  // The count the next count query answers (the number of keys held, when not set).
  void set_count_text(std::optional<std::string> value);
  [[nodiscard]] std::size_t keys_held() const;
  [[nodiscard]] std::vector<PreKeyUpload> uploads() const;
  [[nodiscard]] bool wait_uploads(std::size_t n, Millis limit) const;
  [[nodiscard]] int count_queries() const;
  // The device addresses of every fetch, in order, as address texts.
  [[nodiscard]] std::vector<std::vector<std::string>> fetches() const;

  void install(ChatServer& server);

  [[nodiscard]] Node answer_count(const Node& request);
  [[nodiscard]] Node answer_upload(const Node& request);
  [[nodiscard]] Node answer_fetch(const Node& request);

 private:
  [[nodiscard]] const Device* find(const std::string& user, std::uint16_t device) const;
  Device* find(const std::string& user, std::uint16_t device);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::vector<Device>> accounts_;
  std::map<std::string, KeyPair> account_keys_;
  std::optional<std::string> count_text_;
  std::vector<PreKeyUpload> uploads_;
  std::size_t held_ = 0;
  int count_queries_ = 0;
  std::vector<std::vector<std::string>> fetches_;
  int fetch_refusals_left_ = 0;
  std::uint16_t fetch_refusal_code_ = 0;
  int fetches_refused_ = 0;
};

}  // namespace velmora_test::chat_server
