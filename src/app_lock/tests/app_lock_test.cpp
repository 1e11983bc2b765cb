#include "velmora/app_lock/app_lock.h"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <mutex>

#include "velmora/util/util.h"
#include "zadazi/crypto/digest.h"

namespace velmora::app_lock {
namespace {

// A stored text with a chosen count, salt and password, made without the module's own hashing.
std::string stored_with(std::uint32_t iterations, std::string_view password, std::string_view count_text = {}) {
  const std::array<std::uint8_t, 4> salt{1, 2, 3, 4};
  std::array<std::uint8_t, 32> key{};
  EXPECT_TRUE(zadazi::crypto::pbkdf2_hmac_sha256(zadazi::crypto::as_bytes(password), salt, iterations, key));
  return "pbkdf2-sha256$" + (count_text.empty() ? std::to_string(iterations) : std::string(count_text)) + "$" +
         util::hex_encode(salt) + "$" + util::hex_encode(key);
}

TEST(AppLock, HashesAreSaltedAndMatchTheExactPassword) {
  const std::string a = hash_password(" secret "), b = hash_password(" secret ");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 118u);
  EXPECT_TRUE(a.starts_with("pbkdf2-sha256$600000$"));
  EXPECT_TRUE(verify_password(a, " secret "));
  EXPECT_TRUE(verify_password(b, " secret "));
  EXPECT_FALSE(verify_password(a, "secret"));
}

TEST(AppLock, StoredTextsAreCheckedBeforeAnyDerivation) {
  struct Case {
    std::string stored;
    bool matches;
  };
  std::string upper = stored_with(1000, "pw");
  for (std::size_t i = 19; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  const Case cases[] = {
      {stored_with(1000, "pw"), true},
      {stored_with(1000, "pw", "+1000"), true},
      {upper, true},
      {stored_with(1000, "other"), false},
      {stored_with(1000, "pw") + "$extra", false},
      {"pbkdf2-sha256$0$01020304$00", false},
      {"pbkdf2-sha256$6000001$01020304$00", false},
      {"pbkdf2-sha512$1000$01020304$00", false},
      {"pbkdf2-sha256$1000$010203$", false},
      {"pbkdf2-sha256$1000$0102030$00", false},
      {"pbkdf2-sha256$x$01020304$00", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_password(c.stored, "pw"), c.matches) << c.stored;
}

TEST(AppLock, JobsFollowTheirMode) {
  const std::string stored = stored_with(1000, "current");
  EXPECT_EQ(run_job(Check{stored, "current"}), AppLockOutcome(Checked{true}));
  EXPECT_EQ(run_job(Check{stored, "wrong"}), AppLockOutcome(Checked{false}));
  EXPECT_EQ(run_job(Change{"wrong", "newpass", stored, AppLockMode::Change}), AppLockOutcome(WrongPassword{}));
  EXPECT_EQ(run_job(Change{"wrong", "", stored, AppLockMode::TurnOff}), AppLockOutcome(WrongPassword{}));
  EXPECT_EQ(run_job(Change{"current", "", stored, AppLockMode::TurnOff}), AppLockOutcome(Removed{}));
  EXPECT_EQ(run_job(Change{"", "", std::nullopt, AppLockMode::TurnOff}), AppLockOutcome(Removed{}));
  // Set replaces a stored hash without asking for it.
  auto set = run_job(Change{"", "newpass", stored, AppLockMode::Set});
  ASSERT_TRUE(std::holds_alternative<NewHash>(set));
  EXPECT_TRUE(verify_password(std::get<NewHash>(set).stored, "newpass"));
}

TEST(AppLock, SetupChecksLengthInCharactersThenConfirmation) {
  struct Case {
    AppLockMode mode;
    std::string_view password, confirmation;
    std::optional<SetupError> error;
  };
  const Case cases[] = {
      {AppLockMode::Set, "12345", "12345", SetupError::TooShort},
      {AppLockMode::Set, "123456", "123457", SetupError::Mismatch},
      {AppLockMode::Change, "123456", "123456", std::nullopt},
      {AppLockMode::Set, "ééééé", "ééééé", SetupError::TooShort},  // ten bytes, five characters
      {AppLockMode::Set, "éééééé", "éééééé", std::nullopt},
      {AppLockMode::TurnOff, "12345", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_new_password(c.mode, c.password, c.confirmation), c.error) << c.password;
}

TEST(AppLock, AJobRunsOffTheCallingThreadAndWakesWhenDone) {
  std::mutex mutex;
  std::condition_variable woken;
  bool done = false;
  auto pending = start_job(Check{stored_with(1000, "pw"), "pw"}, [&] {
    std::lock_guard lock(mutex);
    done = true;
    woken.notify_all();
  });
  ASSERT_TRUE(pending.has_value());
  std::unique_lock lock(mutex);
  woken.wait(lock, [&] { return done; });
  EXPECT_EQ(pending->poll(), std::optional<AppLockOutcome>(Checked{true}));
  EXPECT_EQ(pending->poll(), std::nullopt);
}

}  // namespace
}  // namespace velmora::app_lock
