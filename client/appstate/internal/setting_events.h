// The handlers of the account settings and stickers that reach the application as events: quick replies,
// the link-preview and unarchive settings, favourite and recently used stickers, and the favourites list.
// Each claims its actions (SET only), takes its part of the value into the event and says what it did.
#pragma once

#include <optional>

#include "orvalis/appstate/apply.h"
#include "orvalis/core/client_event.h"
#include "zadazi/appstate/mutation.h"

namespace orvalis::appstate_internal {

struct SettingEvent {
  client::EventType type = client::EventType::QuickReplyUpdate;
  client::AppStateActionEvent event;
};

struct SettingOutcome {
  appstate::MutationOutcome outcome;
  std::optional<SettingEvent> publish;
};

// `event` carries the timestamp and full-sync flag already; Unclaimed when no handler here owns it.
[[nodiscard]] SettingOutcome apply_setting_or_sticker(zadazi::appstate::Mutation& mutation,
                                                      client::AppStateActionEvent event);

}  // namespace orvalis::appstate_internal
