// The login screen: the sign-in card's body while the active account is not ready. It follows the
// account's LinkState: connecting, the QR code to scan, the pairing code to type on the phone, the unlink
// notice and a failure with its way out. It only draws and queues actions; the linking is the worker's.
#pragma once

#include <string>
#include <string_view>

#include "platform/gui/layout/ui.h"
#include "velmora/backend/link_state.h"
#include "velmora/ui/card.h"

namespace velmora::app {
class App;
}

namespace velmora::ui::login {

// What the card shows for a link state.
enum class View : std::uint8_t {
  Connecting,
  WaitingForChats,
  PairingCode,
  RequestingCode,
  Qr,
  WaitingForCode,
  LoggedOut,
  Failed
};
[[nodiscard]] View view_of(const backend::LinkState& state) noexcept;

// An eight-byte code without a hyphen as "ABCD-EFGH"; any other code unchanged.
[[nodiscard]] std::string display_code(std::string_view code);
// True when a failure is the archive key's in the credential store (then "Start over…" is offered).
[[nodiscard]] bool archive_key_problem(std::string_view message) noexcept;

// The screen body, inside the card (the card's header comes first).
void login_screen(const CardEnv& env, platform::gui::Ui& ui);
// The QR linking panel for the pairing text.
void qr_panel(app::App& app, const tandrel::theme::Palette& palette, platform::gui::Ui& ui, const std::string& qr);

}  // namespace velmora::ui::login
