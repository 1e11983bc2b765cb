// One running copy per folder. The first launch locks "instance.lock" in the folder and listens on a Unix
// socket there; a later launch finds the lock held, reads the socket's name and a per-run key from
// "instance.key", and hands its one-line request to the running copy, which queues it for its UI thread
// and answers in one line. The folder and its files are this user's alone (0700, 0600), the listener
// serves only this user's processes, and only a caller that read the key can make the running copy act.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "tandrel/file/fd.h"

namespace tandrel::instance {

struct Config {
  std::filesystem::path dir;                // the run folder
  std::string prefix;                       // starts every request and answer line, e.g. "brellik:"
  std::chrono::milliseconds timeout{3000};  // how long a later launch keeps trying
};

// Turns a request text into an item on the application's queue and returns true (the append happens
// under the queue's lock), or returns false to decline it. Runs on the listener thread.
using Handler = std::function<bool(std::string_view request)>;
// Called after an accepted request was queued, with no lock held: wakes the UI thread.
using WakeFunction = std::function<void()>;

// This launch is the running copy; without a lock file it runs unguarded.
struct Primary {
  std::optional<file::Fd> lock;
};
// The running copy took the request; the answer text after the prefix.
struct Answered {
  std::string text;
};
struct Declined {};
// Handing the request over failed until the timeout, or the request was not one line.
struct NoAnswer {};
using Outcome = std::variant<Primary, Answered, Declined, NoAnswer>;

[[nodiscard]] Outcome acquire(const Config& config, std::string_view request, Handler handler, WakeFunction wake);

struct Acquired {
  file::Fd lock;
};
struct HeldElsewhere {};
// Creates the folder (private to this user) and takes the lock without waiting.
[[nodiscard]] std::expected<std::variant<Acquired, HeldElsewhere>, std::error_code> try_lock(
    const std::filesystem::path& dir);

// 32 random bytes as 64 lowercase hexadecimal digits.
[[nodiscard]] std::expected<std::string, std::error_code> new_key();
// "instance.key": the listener's socket name and the key, one line each, moved into place whole.
[[nodiscard]] std::expected<void, std::error_code> write_key_file(const std::filesystem::path& dir,
                                                                  std::string_view socket_name, std::string_view key);

enum class RequestErrc {
  NotOneLine = 1,  // "a request is one line"
  KeyFileDamaged,  // "the instance key file is damaged"
  NotUtf8,         // "stream did not contain valid UTF-8"
  Declined,        // "the running copy declined the request"
  NotTheApp,       // "the channel is not the app's"
};
[[nodiscard]] const std::error_category& request_category() noexcept;
[[nodiscard]] std::error_code make_error_code(RequestErrc e) noexcept;

// One attempt: the answer text after the prefix, or the error (a system error when the key file cannot
// be read or the socket refuses or times out).
[[nodiscard]] std::expected<std::string, std::error_code> request(const Config& config, std::string_view text);

// Attempts every 100 ms until one succeeds, is declined, or the timeout has passed.
[[nodiscard]] Outcome send(const Config& config, std::string_view text);

}  // namespace tandrel::instance

template <>
struct std::is_error_code_enum<tandrel::instance::RequestErrc> : std::true_type {};
