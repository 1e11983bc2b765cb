#include "velmora/app_lock/app_lock.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <vector>

#include "platform/log/log.h"
#include "tandrel/thread/thread.h"
#include "velmora/util/util.h"
#include "zadazi/crypto/digest.h"
#include "zadazi/crypto/secret.h"

namespace velmora::app_lock {
namespace {

constexpr std::string_view kAlgorithm = "pbkdf2-sha256";

void wipe(std::string& s) {
  zadazi::crypto::secure_wipe(s.data(), s.size());
  s.clear();
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

struct PendingOutcome::Slot {
  std::mutex mutex;
  std::optional<AppLockOutcome> outcome;
};

std::string hash_password(std::string_view password, std::uint32_t iterations) {
  std::array<std::uint8_t, 16> salt{};
  util::fill_os_random(salt);
  std::array<std::uint8_t, 32> key{};
  if (!zadazi::crypto::pbkdf2_hmac_sha256(zadazi::crypto::as_bytes(password), salt, iterations, key)) {
    platform::log::panic("PBKDF2 refused the app lock password");
  }
  std::string out = std::string(kAlgorithm) + "$" + std::to_string(iterations) + "$" + util::hex_encode(salt) + "$" +
                    util::hex_encode(key);
  zadazi::crypto::secure_wipe(key);
  return out;
}

bool verify_password(std::string_view stored, std::string_view candidate) {
  std::array<std::string_view, 4> fields;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const auto dollar = stored.find('$', start);
    if (count == fields.size()) return false;
    fields[count++] = stored.substr(start, dollar == std::string_view::npos ? std::string_view::npos : dollar - start);
    if (dollar == std::string_view::npos) break;
    start = dollar + 1;
  }
  if (count != 4 || fields[0] != kAlgorithm) return false;
  std::string_view digits = fields[1];
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t iterations = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), iterations);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return false;
  if (iterations < 1 || iterations > kMaxIterations) return false;
  const auto salt = util::hex_decode(fields[2]);
  const auto key = util::hex_decode(fields[3]);
  if (!salt || !key || key->empty()) return false;
  std::vector<std::uint8_t> derived(key->size());
  if (!zadazi::crypto::pbkdf2_hmac_sha256(zadazi::crypto::as_bytes(candidate), *salt, iterations, derived)) {
    return false;
  }
  const bool equal = zadazi::crypto::constant_time_equal(derived, *key);
  zadazi::crypto::secure_wipe(derived);
  return equal;
}

AppLockOutcome run_job(AppLockJob job) {
  if (auto* check = std::get_if<Check>(&job)) {
    const bool matches = verify_password(check->stored, check->password);
    wipe(check->password);
    return Checked{matches};
  }
  auto& change = std::get<Change>(job);
  AppLockOutcome outcome;
  if (change.stored && change.mode != AppLockMode::Set && !verify_password(*change.stored, change.current)) {
    outcome = WrongPassword{};
  } else if (change.mode == AppLockMode::TurnOff) {
    outcome = Removed{};
  } else {
    outcome = NewHash{hash_password(change.new_password)};
  }
  wipe(change.current);
  wipe(change.new_password);
  return outcome;
}

std::optional<SetupError> validate_new_password(AppLockMode mode, std::string_view new_password,
                                                std::string_view confirmation) {
  if (mode == AppLockMode::TurnOff) return std::nullopt;
  if (scalar_count(new_password) < kMinPasswordLength) return SetupError::TooShort;
  if (new_password != confirmation) return SetupError::Mismatch;
  return std::nullopt;
}

std::optional<AppLockOutcome> PendingOutcome::poll() {
  std::lock_guard lock(slot_->mutex);
  return std::exchange(slot_->outcome, std::nullopt);
}

std::expected<PendingOutcome, std::error_code> start_job(AppLockJob job, std::function<void()> wake) {
  auto slot = std::make_shared<PendingOutcome::Slot>();
  auto started =
      tandrel::thread::spawn_detached("app-lock", [slot, job = std::move(job), wake = std::move(wake)]() mutable {
        auto outcome = run_job(std::move(job));
        {
          std::lock_guard lock(slot->mutex);
          slot->outcome = std::move(outcome);
        }
        if (wake) wake();
      });
  if (!started) {
    platform::log::warn("velmora::app_lock", "could not check the app lock password: {}", started.error().message());
    return std::unexpected(started.error());
  }
  return PendingOutcome(std::move(slot));
}

}  // namespace velmora::app_lock
