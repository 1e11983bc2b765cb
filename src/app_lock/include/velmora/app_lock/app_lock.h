// The app lock: the password is kept only as "pbkdf2-sha256$600000$<salt hex>$<key hex>", and every hash or
// check (600000 PBKDF2 iterations) runs as one job on a short-lived "app-lock" thread whose outcome comes
// back through a one-shot slot followed by a wake of the UI thread. Typed passwords leave the caller's
// state when a job starts and are wiped when it ends.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace velmora::app_lock {

inline constexpr std::uint32_t kIterations = 600000;
inline constexpr std::uint32_t kMaxIterations = 6000000;
inline constexpr std::size_t kMinPasswordLength = 6;  // Unicode scalar values

enum class AppLockMode : std::uint8_t { Set = 0, Change = 1, TurnOff = 2 };

struct Check {
  std::string stored;
  std::string password;
};
struct Change {
  std::string current;
  std::string new_password;
  std::optional<std::string> stored;
  AppLockMode mode = AppLockMode::Set;
};
using AppLockJob = std::variant<Check, Change>;

struct Checked {
  bool matches = false;
  friend bool operator==(const Checked&, const Checked&) = default;
};
struct WrongPassword {
  friend bool operator==(const WrongPassword&, const WrongPassword&) = default;
};
struct Removed {
  friend bool operator==(const Removed&, const Removed&) = default;
};
struct NewHash {
  std::string stored;
  friend bool operator==(const NewHash&, const NewHash&) = default;
};
using AppLockOutcome = std::variant<Checked, WrongPassword, Removed, NewHash>;

[[nodiscard]] std::string hash_password(std::string_view password, std::uint32_t iterations = kIterations);
[[nodiscard]] bool verify_password(std::string_view stored, std::string_view candidate);
// Consumes the job's texts (wiped afterwards).
[[nodiscard]] AppLockOutcome run_job(AppLockJob job);

enum class SetupError : std::uint8_t { TooShort = 0, Mismatch = 1 };
// The setup dialog's checks before a Set or Change starts; TurnOff needs none.
[[nodiscard]] std::optional<SetupError> validate_new_password(AppLockMode mode, std::string_view new_password,
                                                              std::string_view confirmation);

// The receiving end of one running job.
class PendingOutcome {
 public:
  // The outcome once the job has ended (taken once), else none.
  [[nodiscard]] std::optional<AppLockOutcome> poll();
  struct Slot;

 private:
  friend std::expected<PendingOutcome, std::error_code> start_job(AppLockJob, std::function<void()>);
  explicit PendingOutcome(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<Slot> slot_;
};

// Starts the job on a new "app-lock" thread; `wake` runs there after the outcome was handed over. When no
// thread can be made, logs "could not check the app lock password: " and the error.
[[nodiscard]] std::expected<PendingOutcome, std::error_code> start_job(AppLockJob job, std::function<void()> wake);

}  // namespace velmora::app_lock
