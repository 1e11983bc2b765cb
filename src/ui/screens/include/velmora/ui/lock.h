// The lock screen: the sign-in card's body while the app lock is engaged. It takes the password (the check
// runs off the UI thread), shows a wrong password and the back-off countdown, and offers to unlink this
// computer as the last resort.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/gui/core/id.h"
#include "platform/gui/layout/ui.h"
#include "velmora/ui/card.h"

namespace velmora::ui::lock {

[[nodiscard]] platform::gui::Id password_field_id();
// The countdown's whole seconds: the remaining time rounded up, at least 1.
[[nodiscard]] std::uint64_t countdown_seconds(std::chrono::steady_clock::duration remaining) noexcept;

void lock_screen(const CardEnv& env, platform::gui::Ui& ui);

}  // namespace velmora::ui::lock
