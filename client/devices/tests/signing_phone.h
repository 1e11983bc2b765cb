// The signing side of a contact's account, as its primary device would act: it signs key-index lists for
// its companions, and answers for its identity key as the Signal store would hold it.
#pragma once

#include <map>
#include <string>

#include "message_schema/identity_entries.h"
#include "orvalis/devices/adv_verification.h"
#include "zadazi/crypto/random.h"
#include "zadazi/libsignal/curve/keys.h"

namespace orvalis::devices::testing {

inline std::string str(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

struct Account {
  zadazi::libsignal::curve::KeyPair identity = zadazi::libsignal::curve::KeyPair::generate();

  IdentityKey key() const { return identity.public_key.bytes(); }

  std::vector<std::uint8_t> sign_list(std::uint32_t raw_id, std::uint32_t current_index,
                                      std::vector<std::uint32_t> valid, bool carry_key = false) const {
    message_schema::KeyIndexList details;
    details.field1 = raw_id;
    details.field2 = 1700000000;
    details.field3 = current_index;
    details.valid_indexes.assign(valid.begin(), valid.end());
    const auto encoded = details.encode_to_vec();
    zadazi::crypto::ThreadRandom random;
    message_schema::SignedKeyIndexList s;
    s.details = str(encoded);
    s.account_signature =
        str(*identity.private_key.sign(zadazi::pairing::key_index_list_signature_message(encoded), random));
    if (carry_key) s.field3 = str(identity.public_key.bytes());
    return s.encode_to_vec();
  }
};

// The identities the Signal store holds, by device-0 address text.
struct IdentityBook {
  std::map<std::string, IdentityKey> keys;

  void set(const zadazi::binary::Jid& user, const IdentityKey& key) { keys[user.to_non_ad().to_string()] = key; }
  PrimaryIdentitySource source() const {
    return [this](const zadazi::binary::Jid& user)
               -> Task<std::expected<std::optional<IdentityKey>, zadazi::base::DynError>> {
      auto it = keys.find(user.to_non_ad().to_string());
      co_return it == keys.end() ? std::nullopt : std::optional<IdentityKey>(it->second);
    };
  }
};

inline zadazi::iq::UserDeviceList user_list(const zadazi::binary::Jid& user,
                                            std::vector<zadazi::iq::UsyncDevice> devices,
                                            std::optional<std::vector<std::uint8_t>> signed_list = std::nullopt) {
  zadazi::iq::UserDeviceList u;
  u.user = user;
  u.devices = std::move(devices);
  u.signed_key_index = std::move(signed_list);
  return u;
}

}  // namespace orvalis::devices::testing
