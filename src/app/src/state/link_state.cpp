#include "velmora/app/state/app.h"

namespace velmora::app {
namespace {
using Kind = backend::LinkState::Kind;
constexpr Kind kConnected = Kind::Connected, kDisconnected = Kind::Disconnected, kLoggedOut = Kind::LoggedOut,
               kFailed = Kind::Failed;
}  // namespace

void App::apply_link_state(backend::LinkState state, bool on_screen) {
  auto& acc = account();
  const Kind stored = acc.link_state.kind;
  if (on_screen && (state.kind == Kind::Starting || state.kind == Kind::Connecting)) {
    if (connection_lost_shown && !reconnect_announced) {
      reconnect_announced = true;
      announce_status(tr("Connecting"));
    }
  } else if (on_screen && state.kind == kDisconnected) {
    if (stored == kConnected) {
      connection_lost_shown = true;
      announce_status(tr("Connection lost"));
    }
  } else if (state.kind == kConnected) {
    if (on_screen) {
      if (connection_lost_shown || stored == kDisconnected) toast(tr("Back online"));
      connection_lost_shown = false;
      reconnect_announced = false;
      if (dialog && dialog->kind == Dialog::LinkWithPhone) dialog.reset();
    } else if (stored == kDisconnected) {
      toast(tr("Back online"));
    }
    if (acc.open_chat()) request_chat_open(*acc.open_chat());
  } else if (state.kind == kLoggedOut) {
    if (on_screen) ++chat_generation;
    acc.chat_rows.clear();
    acc.pages.clear();
    acc.contacts.clear();
    acc.search_text.clear();
    acc.search_hits.clear();
    acc.starred_by_chat.clear();
    acc.pinned_ids.clear();
    acc.typing.clear();
    acc.stash.clear();
    acc.blocked.clear();
    acc.block_list_loaded = false;
    acc.open_chat().reset();
    if (!handling_background_account) navigation.clear();
    if (on_screen) {
      composer = {};
      staged.clear();
      view_once = false;
      viewer_item.reset();
      viewer_items.clear();
      viewer_chat.reset();
    }
    acc.link_state = std::move(state);
    bool any_linked = false;
    for (const auto& a : accounts) {
      const auto k = a.link_state.kind;
      if (k == Kind::Connecting || k == kConnected || k == kDisconnected || (k != kLoggedOut && !a.chat_rows.empty()))
        any_linked = true;
    }
    if (!any_linked && settings.app_lock_hash) {
      locked = false;
      lock_screen = {};
      settings.app_lock_hash.reset();
      save_settings();
    }
    toast_error(tr("This device was unlinked from your phone"));
    return;
  } else if (state.kind == kFailed) {
    toast_error(state.reason);
  }
  acc.link_state = std::move(state);
}

}  // namespace velmora::app
