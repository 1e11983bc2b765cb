#include <algorithm>
#include <ctime>
#include <limits>

#include "platform/gui/context/context.h"
#include "velmora/app/state/app.h"
#include "velmora/util/util.h"

namespace velmora::app {
namespace {

constexpr auto kComposingEnds = std::chrono::seconds(4);
constexpr auto kTypingLife = std::chrono::seconds(12);
constexpr auto kReleaseCheckEvery = std::chrono::seconds(86400);

}  // namespace

std::uint32_t App::unread_count(const AccountView& acc) const {
  if (!acc.account.settings.notifications) return 0;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::uint64_t sum = 0;
  for (const auto& row : acc.chat_rows) {
    const bool muted = row.muted_until && (*row.muted_until == 0 || *row.muted_until > now);
    if (row.archived || row.locked || muted) continue;
    if (row.unread > 0 || row.marked_unread) ++sum;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

void App::send_presence_changes() {
  const bool wanted = window_active && !window_hidden;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const std::uint8_t value = (i == active && wanted) ? 1 : 0;
    if (accounts[i].presence_sent != value) {
      accounts[i].presence_sent = value;
      accounts[i].backend.send(backend::WorkerCommand{backend::WorkerCommand::SendPresence{value == 1}});
    }
  }
}

void App::reveal_message(const std::string& chat, const std::string& message_id) {
  reply_jump.reset();
  reveal_targets[chat] = message_id;
  if (message_list_focused && account().open_chat() == chat) message_list_refocus = true;
}

std::optional<std::chrono::seconds> LockScreenState::backoff(std::uint32_t failures) noexcept {
  if (failures < 3) return std::nullopt;
  const std::uint32_t exponent = std::min<std::uint32_t>(failures - 3, 5);
  return std::chrono::seconds(std::min<std::uint32_t>(1u << exponent, 30));
}

void App::start_unlock_check() {
  auto& s = lock_screen;
  if (!locked || s.pending || s.typed.empty() || !settings.app_lock_hash) return;
  if (s.lockout_until && *s.lockout_until > clock()) return;
  s.wrong = false;
  auto job = app_lock::start_job(app_lock::Check{*settings.app_lock_hash, std::exchange(s.typed, {})}, wake);
  if (job) s.pending = std::move(*job);
}

void App::apply_unlock_outcome() {
  auto& s = lock_screen;
  if (!s.pending) return;
  auto outcome = s.pending->poll();
  if (!outcome) return;
  s.pending.reset();
  const auto* checked = std::get_if<app_lock::Checked>(&*outcome);
  if (checked && checked->matches) {
    s = {};
    locked = false;
    last_activity = clock();
    return;
  }
  if (s.failures != std::numeric_limits<std::uint32_t>::max()) ++s.failures;
  s.wrong = true;
  if (auto wait = LockScreenState::backoff(s.failures)) s.lockout_until = clock() + *wait;
}

void App::update(platform::gui::Context* ctx) {
  ++frame_number;
  apply_unlock_outcome();
  const auto now = clock();
  // 1. Window activity: a viewport reported as not focused is not in use.
  std::optional<bool> focused;
  if (ctx) focused = ctx->input_mut([](auto& input) { return input.raw().viewport().focused; });
  if (window_hidden || (focused && !*focused)) window_active = false;
  // 4. The lock keeps the window from counting as in use.
  if (locked) window_active = false;
  // 5. Presence.
  send_presence_changes();
  // 7. Focus tracking.
  const bool focused_now = !window_hidden && focused.value_or(false);
  if (window_focused && !focused_now) focus_lost_at = now;
  window_focused = focused_now;

  // 15. Worker reports of every account, each applied with its account active.
  std::vector<std::size_t> removals;
  std::vector<std::pair<std::string, UiAction>> queued;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    auto reports = accounts[i].backend.take_reports();
    if (reports.empty()) continue;
    const std::string id = accounts[i].id();
    const std::size_t mark = actions.size();
    const std::size_t saved = active;
    active = i;
    for (auto& r : reports) {
      if (r.kind() == backend::WorkerReport::Kind::RemovedAccountUnlinked) {
        removals.push_back(i);
        continue;
      }
      handling_background_account = i != saved;
      handle_worker_report(std::move(r), i == saved);
      handling_background_account = false;
    }
    for (std::size_t k = mark; k < actions.size(); ++k) queued.emplace_back(id, std::move(actions[k]));
    actions.resize(mark);
    active = saved;
  }
  for (auto& q : queued) account_actions.push_back(std::move(q));
  // 16. Removals, the highest index first; the last account stays.
  std::sort(removals.rbegin(), removals.rend());
  removals.erase(std::unique(removals.begin(), removals.end()), removals.end());
  for (std::size_t i : removals) {
    if (accounts.size() <= 1) break;
    const std::string id = accounts[i].id();
    // Taken out first so that its own handle sends Stop as it goes (and lets the thread go unjoined).
    { auto leaving = std::move(accounts[i].backend); }
    accounts.erase(accounts.begin() + static_cast<std::ptrdiff_t>(i));
    std::erase(roster.order, id);
    if (active >= accounts.size() || active > i) active = active > 0 ? active - 1 : 0;
    roster.active = accounts[active].id();
    roster.write(file_writer, paths::accounts_file(paths));
  }
  if (!removals.empty()) send_presence_changes();

  // 19. Composing ended: more than 4 s since the last keystroke.
  if (typing && last_keystroke && now - *last_keystroke > kComposingEnds && account().open_chat()) {
    typing = false;
    send(backend::WorkerCommand::SendChatState{*account().open_chat(), kIdle});
    last_keystroke.reset();
  }
  // 20. Typing indicators 12 s old or older go.
  auto& typing_map = account().typing;
  for (auto it = typing_map.begin(); it != typing_map.end();) {
    std::erase_if(it->second, [&](const TypingEntry& e) { return e.at <= now && now - e.at >= kTypingLife; });
    it = it->second.empty() ? typing_map.erase(it) : std::next(it);
  }
  // 21. Toasts.
  expire_toasts();
  // 22. Release check.
  if (settings.check_for_updates && !account().backend.stopped &&
      (!last_release_check || now - *last_release_check >= kReleaseCheckEvery)) {
    last_release_check = now;
    send(backend::WorkerCommand::CheckForUpdate{});
  }
  // 23. Settings write when due.
  settings_write_step();
  // 24. Chat-list message search deadline.
  if (auto& deadline = account().search_deadline; deadline) {
    if (now >= *deadline) {
      deadline.reset();
      const std::string text(util::trim_white_space(account().search_text));
      if (!text.empty() && !search_is_chat_lock_code() && !locked_chats_visible()) {
        send(backend::WorkerCommand::SearchMessages{text});
      }
    } else if (ctx) {
      ctx->request_repaint_after(platform::gui::Duration(*deadline - now));
    }
  }
  // 25. Account settings.
  for (auto& a : accounts) {
    if (a.account.settings_changed) {
      account::save_account_settings(a.account, file_writer);
      a.account.settings_changed = false;
    }
  }
  // 26. Repaint for typing.
  if (ctx && (typing || !account().typing.empty())) ctx->request_repaint_after(platform::gui::Duration(1.0));
  follow_composer_link(now, ctx);
  // 29. Queued actions.
  perform_queued_actions(ctx);
  // 30. App-lock state to the workers.
  for (auto& a : accounts) {
    const std::uint8_t value = locked ? 0 : 1;
    if (a.unlocked_sent != value) {
      a.unlocked_sent = value;
      a.backend.send(backend::WorkerCommand{backend::WorkerCommand::SetExportsAllowed{value == 1}});
    }
  }
  // 31. Prefetch focus.
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    auto& a = accounts[i];
    std::optional<std::string> focus = i == active ? a.open_chat() : std::nullopt;
    const std::uint8_t setting = a.account.settings.history_prefetch ? 1 : 0;
    if (!a.prefetch_sent || a.prefetch_sent->second != setting || a.prefetch_sent->first != focus) {
      a.prefetch_sent = std::make_pair(focus, setting);
      a.backend.send(backend::WorkerCommand{backend::WorkerCommand::SetPrefetchState{setting, std::move(focus)}});
    }
  }
}

void App::perform_queued_actions(platform::gui::Context* ctx) {
  auto by_account = std::exchange(account_actions, {});
  for (auto& [id, a] : by_account) {
    auto it = std::find_if(accounts.begin(), accounts.end(), [&](const AccountView& v) { return v.id() == id; });
    if (it == accounts.end()) continue;
    const std::size_t saved = active;
    active = static_cast<std::size_t>(it - accounts.begin());
    perform_action(std::move(a), ctx);
    active = std::min(saved, accounts.size() - 1);
  }
  auto record = [&] { navigation.visit({view, account().open_chat()}); };
  while (!actions.empty()) {
    auto pass = std::exchange(actions, {});
    for (auto& a : pass) {
      perform_action(std::move(a), ctx);
      record();
    }
  }
  record();
}

}  // namespace velmora::app
