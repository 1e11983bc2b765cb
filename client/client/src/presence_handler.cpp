#include "internal/presence_handler.h"

#include <platform/log/log.h>

#include <charconv>

#include "orvalis/client/client.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/handlers/router.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

namespace {

constexpr std::string_view kTarget = "PresenceHandler";

class PresenceHandler final : public handlers::StanzaHandler {
 public:
  std::string_view tag() const noexcept override { return "presence"; }
  zadazi::runtime::Task<bool> handle(std::shared_ptr<Client> client, SharedReceived stanza, bool&) const override {
    auto event = parse_presence(stanza->node);
    if (!event) {
      platform::log::debug(kTarget, "Presence stanza missing or invalid 'from' attribute");
      co_return true;
    }
    if (platform::log::level_admitted(platform::log::Level::Debug)) {
      platform::log::debug(kTarget, "Received presence from {}: unavailable={}",
                           zadazi::binary::redacted_jid(event->from.parts()), event->unavailable);
    }
    client->event_bus().dispatch(ClientEvent{EventType::Presence, std::move(*event)});
    co_return true;
  }
};

}  // namespace

std::optional<std::chrono::sys_seconds> parse_last_seen(std::string_view text) noexcept {
  // from_chars takes a leading '-' but not '+'; a sign must be followed by digits only.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t seconds = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  const auto instant = std::chrono::sys_seconds{std::chrono::seconds{seconds}};
  const auto days = std::chrono::floor<std::chrono::days>(instant);
  // Years beyond the calendar type's range would wrap when the date is formed.
  constexpr auto kFirst = std::chrono::sys_days{std::chrono::year::min() / std::chrono::January / 1};
  constexpr auto kLast = std::chrono::sys_days{std::chrono::year::max() / std::chrono::December / 31};
  if (days.time_since_epoch() < kFirst.time_since_epoch() || days.time_since_epoch() > kLast.time_since_epoch())
    return std::nullopt;
  return instant;
}

std::optional<PresenceEvent> parse_presence(const zadazi::binary::Node& node) {
  const auto* from = node.attr("from");
  if (from == nullptr) return std::nullopt;
  auto jid = from->to_jid();
  if (!jid) return std::nullopt;
  PresenceEvent event{std::move(*jid), false, std::nullopt};
  if (const auto* type = node.attr("type")) event.unavailable = type->as_str().view() == "unavailable";
  if (const auto* last = node.attr("last")) event.last_seen = parse_last_seen(last->as_str().view());
  return event;
}

std::shared_ptr<const handlers::StanzaHandler> make_presence_handler() {
  return std::make_shared<PresenceHandler>();
}

}  // namespace orvalis::client
