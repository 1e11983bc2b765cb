// One running copy per user. A launch either becomes the primary copy (it holds the run folder's lock and
// serves later launches) or hands its one-line request to the copy that runs and ends. Requests arrive on
// the framework's listener thread, are appended to the queue under its lock, and the UI thread is woken to
// take them. Only the framework's authenticated Unix-socket channel is served: the former generation's
// fixed loopback port is not (any local user could reach it).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "tandrel/file/fd.h"
#include "velmora/app/launch_target.h"

namespace velmora::app::single_instance {

inline constexpr std::string_view kPrefix = "brellik:";

struct Show {
  friend bool operator==(const Show&, const Show&) = default;
};
struct ReloadThemes {
  friend bool operator==(const ReloadThemes&, const ReloadThemes&) = default;
};
struct Quit {
  friend bool operator==(const Quit&, const Quit&) = default;
};
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct OpenChat {
  ChatTarget chat;
  friend bool operator==(const OpenChat&, const OpenChat&) = default;
};
struct Invite {
  std::string code;
  friend bool operator==(const Invite&, const Invite&) = default;
};
using InstanceRequest = std::variant<Show, ReloadThemes, Quit, Ping, OpenChat, Invite>;

class InstanceRequestQueue {
 public:
  void push(InstanceRequest request);
  [[nodiscard]] std::vector<InstanceRequest> take_all();

 private:
  std::mutex mutex_;
  std::vector<InstanceRequest> requests_;
};

// The text form of a request, exact and case-sensitive; none for any other text.
[[nodiscard]] std::optional<InstanceRequest> handle_request(std::string_view text);
// "open <target>" with a TAB and the percent-encoded text when the text is not blank.
[[nodiscard]] std::string open_chat_request(const ChatTarget& chat);
[[nodiscard]] std::optional<ChatTarget> parse_open_chat(std::string_view rest);
// The target's phone number for display, or empty.
[[nodiscard]] std::string chat_target_label(const ChatTarget& chat);

struct Primary {
  std::optional<tandrel::file::Fd> lock;  // none: running unguarded
  std::shared_ptr<InstanceRequestQueue> queue;
};
struct HandedOff {};
struct TooOld {};
struct NoAnswer {};
using AcquireOutcome = std::variant<Primary, HandedOff, TooOld, NoAnswer>;

[[nodiscard]] AcquireOutcome acquire(const std::filesystem::path& run_folder, std::function<void()> wake,
                                     std::string_view request);

struct CommandOutcome {
  enum class Kind { Done, NotRunning, TooOld, Failed };
  Kind kind = Kind::Done;
  std::error_code error;  // for Failed
};
// One attempt with "quit" or "reload-themes".
[[nodiscard]] CommandOutcome send_command(const std::filesystem::path& run_folder, std::string_view command);

}  // namespace velmora::app::single_instance
