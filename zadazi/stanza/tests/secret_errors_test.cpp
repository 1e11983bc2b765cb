#include "zadazi/stanza/secret_errors.h"

#include <gtest/gtest.h>

namespace zadazi::stanza {
namespace {

TEST(SecretErrorsTest, KindsAndDebugForms) {
  constexpr std::string_view kKinds[] = {"EventEdit",     "MessageEdit", "PollEdit",
                                         "PollAddOption", "EncReaction", "EncComment"};
  for (std::size_t i = 0; i < std::size(kKinds); ++i) EXPECT_EQ(debug_string(static_cast<SecretEncKind>(i)), kKinds[i]);

  using K = SecretCryptoError::Kind;
  struct Case {
    SecretCryptoError error;
    std::string_view debug;
  } cases[] = {
      {{K::InvalidSecretLength, 0, 0, 0, {}}, "InvalidSecretLength"},
      {{K::InvalidIvLength, 12, 8, 0, {}}, "InvalidIvLength { expected: 12, got: 8 }"},
      {{K::PayloadTooShort, 0, 0, 28, {}}, "PayloadTooShort { need: 28 }"},
      {{K::KeyDerivation, 0, 0, 0, "output too long"}, "KeyDerivation(\"output too long\")"},
      {{K::AuthenticationFailed, 0, 0, 0, {}}, "AuthenticationFailed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug_string(), c.debug);
}

TEST(SecretErrorsTest, FailureTexts) {
  EXPECT_EQ(hkdf_expand_failed("invalid number of blocks, too large output").message(),
            "HKDF expand failed: invalid number of blocks, too large output");
  EXPECT_EQ(invalid_iv_size(16).message(), "Invalid IV size: expected 12, got 16");
  base::DynError primary = base::add_context("primary key", base::make_error("authentication failed"));
  base::DynError fallback = base::make_error("no fallback key");
  base::DynError both = secret_decrypt_failed(primary, fallback);
  EXPECT_EQ(both.message(), "secret-encrypted decrypt failed: primary=primary key; fallback=no fallback key");
  EXPECT_FALSE(both.view().source());

  EXPECT_EQ(ScannerError::field_overflow("conversation", 10, 300, 64).message(),
            "conversation field overflows buffer: pos=10, len=300, buf=64");
  EXPECT_EQ(ScannerError::bad_varint().message(), "truncated or overlong varint");
}

}  // namespace
}  // namespace zadazi::stanza
