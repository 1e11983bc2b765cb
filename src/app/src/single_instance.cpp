#include "velmora/app/single_instance.h"

#include <fmt/core.h>

#include "tandrel/instance/instance.h"
#include "velmora/util/util.h"

namespace velmora::app::single_instance {
namespace {

tandrel::instance::Config config_for(const std::filesystem::path& run_folder) {
  return {run_folder, std::string(kPrefix), std::chrono::milliseconds(3000)};
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

void InstanceRequestQueue::push(InstanceRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

std::vector<InstanceRequest> InstanceRequestQueue::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(requests_, {});
}

std::optional<InstanceRequest> handle_request(std::string_view text) {
  if (text.size() > 5 && text.starts_with("open ")) {
    auto chat = parse_open_chat(text.substr(5));
    if (!chat) return std::nullopt;
    return OpenChat{std::move(*chat)};
  }
  if (text.size() > 7 && text.starts_with("invite ")) {
    auto code = parse_invite_target(std::string(kInviteLinkOrigin) + std::string(text.substr(7)));
    if (!code) return std::nullopt;
    return Invite{std::move(*code)};
  }
  if (text == "show") return Show{};
  if (text == "quit") return Quit{};
  if (text == "ping") return Ping{};
  if (text == "reload-themes") return ReloadThemes{};
  return std::nullopt;
}

std::string open_chat_request(const ChatTarget& chat) {
  std::string out = "open " + chat.target;
  if (!chat.text || util::trim_white_space(*chat.text).empty()) return out;
  out.push_back('\t');
  for (unsigned char c : *chat.text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<ChatTarget> parse_open_chat(std::string_view rest) {
  const auto tab = rest.find('\t');
  const std::string_view target = rest.substr(0, tab);
  if (!dialable_number_of_jid(target)) return std::nullopt;
  ChatTarget chat{std::string(target), std::nullopt};
  if (tab != std::string_view::npos) {
    std::string text = percent_decode_lossy(rest.substr(tab + 1));
    if (!util::trim_white_space(text).empty()) chat.text = std::move(text);
  }
  return chat;
}

std::string chat_target_label(const ChatTarget& chat) {
  auto digits = dialable_number_of_jid(chat.target);
  return digits ? format_phone_number(*digits) : std::string{};
}

AcquireOutcome acquire(const std::filesystem::path& run_folder, std::function<void()> wake, std::string_view request) {
  auto queue = std::make_shared<InstanceRequestQueue>();
  const auto config = config_for(run_folder);
  auto outcome = tandrel::instance::acquire(
      config, request,
      [queue](std::string_view text) {
        auto parsed = handle_request(text);
        if (!parsed) return false;
        queue->push(std::move(*parsed));
        return true;
      },
      std::move(wake));
  if (auto* primary = std::get_if<tandrel::instance::Primary>(&outcome)) {
    return Primary{std::move(primary->lock), std::move(queue)};
  }
  if (std::holds_alternative<tandrel::instance::Answered>(outcome)) return HandedOff{};
  if (request == "show" || request == "ping") return NoAnswer{};
  // A copy that takes only the plain requests still comes forward.
  if (send_command(run_folder, "show").kind == CommandOutcome::Kind::Done) return TooOld{};
  return NoAnswer{};
}

CommandOutcome send_command(const std::filesystem::path& run_folder, std::string_view command) {
  using Kind = CommandOutcome::Kind;
  auto answer = tandrel::instance::request(config_for(run_folder), command);
  if (answer) return {Kind::Done, {}};
  const std::error_code e = answer.error();
  using tandrel::instance::RequestErrc;
  if (e == RequestErrc::Declined || e == RequestErrc::KeyFileDamaged || e == RequestErrc::NotTheApp ||
      e == RequestErrc::NotUtf8 || e == std::errc::permission_denied) {
    return {Kind::TooOld, {}};
  }
  if (e == std::errc::no_such_file_or_directory || e == std::errc::connection_refused) return {Kind::NotRunning, {}};
  return {Kind::Failed, e};
}

}  // namespace velmora::app::single_instance
