// The bar that stands in the composer's place while messages of the open chat are selected: cancel, the
// count, "Forward…" and "Delete…" with its menu (for everyone only while every selected message may still
// be deleted so). It only queues UiActions on App.actions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/gui/layout/ui.h"
#include "tandrel/theme/palette.h"
#include "velmora/app/state/app.h"
#include "velmora/ui/conversation/texts.h"

namespace velmora::ui::conversation {

// Every selected id is loaded, sent by this account, not a deletion or timer notice, and at most 48 hours
// old; false for no ids or an id given twice.
[[nodiscard]] bool can_delete_for_everyone(std::span<const archive::StoredMessage> messages,
                                           std::span<const std::string> selected, std::int64_t now);
// "Delete for everyone" (when allowed) and "Delete for me" (when there are ids), each opening the dialog.
void selection_delete_menu(platform::gui::Ui& ui, const tandrel::theme::Palette& palette, const Texts& texts,
                           const std::string& chat, bool for_everyone, std::span<const std::string> selected,
                           std::vector<app::UiAction>& pending);
// The selection is the open chat's.
[[nodiscard]] bool selection_bar_shown(app::App& app);
// Inside one row of the pane's width and the standard interactive height; draws only while shown.
void selection_bar(app::App& app, platform::gui::Ui& ui, const tandrel::theme::Palette& palette, const Texts& texts,
                   std::int64_t now);

}  // namespace velmora::ui::conversation
