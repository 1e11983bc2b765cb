#include "zadazi/pairing/companion_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "message_schema/identity_entries.h"
#include "zadazi/crypto/random.h"
#include "zadazi/pairing/device_identity.h"

namespace zadazi::pairing {
namespace {

using binary::Jid;
using binary::JidServer;
using libsignal::curve::KeyPair;
using Signed = message_schema::ADVSignedDeviceIdentity;

std::string str(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A companion's identity as its account would issue it.
struct Issued {
  KeyPair account = KeyPair::generate();
  KeyPair device = KeyPair::generate();
  std::optional<std::int32_t> account_type;
  bool hosted_prefix = false;
  bool embed_account_key = true;
  std::function<void(Signed&)> tamper;

  std::vector<std::uint8_t> bytes() const {
    message_schema::ADVDeviceIdentity inner;
    inner.key_index = 3;
    inner.kind = account_type;
    const auto details = inner.encode_to_vec();
    crypto::ThreadRandom random;
    const auto account_message = adv_account_signature_message(details, device.public_key.bytes(), account_type);
    const auto device_message =
        adv_device_signature_message(account_message, account.public_key.bytes(), hosted_prefix);
    Signed s;
    s.details = str(details);
    if (embed_account_key) s.account_signature_key = str(account.public_key.bytes());
    s.account_signature = str(*account.private_key.sign(account_message, random));
    s.device_signature = str(*device.private_key.sign(device_message, random));
    if (tamper) tamper(s);
    return s.encode_to_vec();
  }
};

const Jid kCompanion("15551234567", JidServer::Pn, 0, 3);

TEST(CompanionCheckTest, KeySourcesAndOutcomes) {
  Issued id;
  const auto account = id.account.public_key.bytes();
  const auto device_key = id.device.public_key.bytes();

  auto given = check_companion_device_identity(id.bytes(), device_key, account, kCompanion);
  EXPECT_EQ(given.outcome, AdvCheckOutcome::Valid);
  EXPECT_EQ(given.key_source, AdvKeySource::Given);
  EXPECT_EQ(given.account_key, account);

  // Nothing given: the embedded key is used, and the caller is told so.
  auto embedded = check_companion_device_identity(id.bytes(), device_key, std::nullopt, kCompanion);
  EXPECT_EQ(embedded.outcome, AdvCheckOutcome::Valid);
  EXPECT_EQ(embedded.key_source, AdvKeySource::Embedded);

  id.embed_account_key = false;
  EXPECT_EQ(verify_companion_device_identity(id.bytes(), device_key, account, kCompanion), AdvCheckOutcome::Valid);
  EXPECT_EQ(verify_companion_device_identity(id.bytes(), device_key, std::nullopt, kCompanion),
            AdvCheckOutcome::AccountKeyUnavailable);
  // ... before any signature is looked at.
  id.tamper = [](Signed& s) { s.account_signature = std::string(64, '\0'); };
  EXPECT_EQ(verify_companion_device_identity(id.bytes(), device_key, std::nullopt, kCompanion),
            AdvCheckOutcome::AccountKeyUnavailable);
  id.tamper = [](Signed& s) { s.account_signature_key = std::string(); };  // empty counts as none
  EXPECT_EQ(verify_companion_device_identity(id.bytes(), device_key, std::nullopt, kCompanion),
            AdvCheckOutcome::AccountKeyUnavailable);
}

TEST(CompanionCheckTest, SelfMadeIdentityIsOnlyEverEmbeddedTrust) {
  Issued real;
  Issued forged;  // its own account key, its own signatures
  forged.device = KeyPair::generate();
  const auto device_key = forged.device.public_key.bytes();
  auto alone = check_companion_device_identity(forged.bytes(), device_key, std::nullopt, kCompanion);
  EXPECT_EQ(alone.outcome, AdvCheckOutcome::Valid);
  EXPECT_EQ(alone.key_source, AdvKeySource::Embedded);
  // Against the account's real primary identity it is refused, embedded key or not.
  EXPECT_EQ(verify_companion_device_identity(forged.bytes(), device_key, real.account.public_key.bytes(), kCompanion),
            AdvCheckOutcome::Invalid);
  forged.embed_account_key = false;
  EXPECT_EQ(verify_companion_device_identity(forged.bytes(), device_key, real.account.public_key.bytes(), kCompanion),
            AdvCheckOutcome::Invalid);
}

TEST(CompanionCheckTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Signed&)> tamper;
  } cases[] = {
      {"account key of 33 bytes", [](Signed& s) { s.account_signature_key->insert(0, 1, '\x05'); }},
      {"device signature of 63 bytes", [](Signed& s) { s.device_signature->pop_back(); }},
      {"account signature of 65 bytes", [](Signed& s) { s.account_signature->push_back('x'); }},
      {"no details", [](Signed& s) { s.details.reset(); }},
      {"no device signature", [](Signed& s) { s.device_signature.reset(); }},
      {"account signature flipped", [](Signed& s) { (*s.account_signature)[0] ^= 1; }},
      {"device signature flipped", [](Signed& s) { (*s.device_signature)[10] ^= 1; }},
      {"details not an identity", [](Signed& s) { s.details = std::string("\xff\xff", 2); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Issued id;
    id.tamper = c.tamper;
    EXPECT_EQ(verify_companion_device_identity(id.bytes(), id.device.public_key.bytes(), id.account.public_key.bytes(),
                                               kCompanion),
              AdvCheckOutcome::Invalid);
  }

  Issued id;
  // The given key differs from the embedded one, although the signatures hold under the embedded key.
  EXPECT_EQ(verify_companion_device_identity(id.bytes(), id.device.public_key.bytes(),
                                             KeyPair::generate().public_key.bytes(), kCompanion),
            AdvCheckOutcome::Invalid);
  // Another device's identity key.
  EXPECT_EQ(verify_companion_device_identity(id.bytes(), KeyPair::generate().public_key.bytes(),
                                             id.account.public_key.bytes(), kCompanion),
            AdvCheckOutcome::Invalid);
  const std::vector<std::uint8_t> garbage{0x0a, 0x05, 0x01};
  EXPECT_EQ(verify_companion_device_identity(garbage, id.device.public_key.bytes(), id.account.public_key.bytes(),
                                             kCompanion),
            AdvCheckOutcome::Invalid);
}

TEST(CompanionCheckTest, HostedDevicesExpectTheHostedDevicePrefix) {
  struct Case {
    Jid device;
    bool hosted;
  } cases[] = {
      {Jid("15551234567", JidServer::Pn, 0, 99), true}, {Jid("15551234567", JidServer::Hosted, 0, 2), true},
      {Jid("4242", JidServer::HostedLid, 0, 2), true},  {Jid("15551234567", JidServer::Pn, 0, 2), false},
      {Jid("4242", JidServer::Lid, 0, 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.to_string());
    EXPECT_EQ(is_hosted_device(c.device), c.hosted);
    for (bool signed_hosted : {false, true}) {
      Issued id;
      id.hosted_prefix = signed_hosted;
      id.account_type = 1;  // a hosted account: the account message prefix 0x06 0x05 either way
      EXPECT_EQ(verify_companion_device_identity(id.bytes(), id.device.public_key.bytes(),
                                                 id.account.public_key.bytes(), c.device),
                signed_hosted == c.hosted ? AdvCheckOutcome::Valid : AdvCheckOutcome::Invalid);
    }
  }
}

}  // namespace
}  // namespace zadazi::pairing
