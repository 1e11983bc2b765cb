#include "zadazi/messages/status_session.h"

#include "zadazi/binary/jid_lists.h"

namespace zadazi::messages {

namespace {

bool scoped_to_status(const stanza::MessageInfo& info) noexcept {
  return info.meta_info && info.meta_info->session_scope && info.meta_info->session_scope->view() == "status";
}

}  // namespace

bool is_status_message(const stanza::MessageInfo& info) noexcept {
  return binary::is_status_broadcast(info.chat) || (scoped_to_status(info) && info.meta_info->is_group_status);
}

bool uses_status_session(const stanza::MessageInfo& info, std::int64_t split_mode) noexcept {
  if (!is_status_message(info)) return false;
  if (split_mode == 1 || split_mode == 2) return scoped_to_status(info);
  return split_mode == 3;
}

}  // namespace zadazi::messages
