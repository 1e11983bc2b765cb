// Feeds arbitrary stanzas to every reply and notification reader of the request layer. The bytes are one
// encoded node (no flag byte); what does not decode is dropped. Nothing may crash, and the user-sync
// tree and stream readers must agree on whether a reply reads and, when it does, on its records.
#include <cstddef>
#include <cstdint>
#include <span>

#include "zadazi/base/bytes.h"
#include "zadazi/binary/decoder.h"
#include "zadazi/binary/stream.h"
#include "zadazi/iq/blocklist.h"
#include "zadazi/iq/group_notification.h"
#include "zadazi/iq/groups.h"
#include "zadazi/iq/media_conn.h"
#include "zadazi/iq/mex_error.h"
#include "zadazi/iq/profile.h"
#include "zadazi/iq/usync_devices.h"
#include "zadazi/iq/user_info.h"

namespace {

using namespace zadazi;

void usync(const binary::Node& reply, std::span<const std::uint8_t> bytes) {
  auto tree = iq::usync_parse_list(reply);
  auto reader = binary::NodeStreamReader::over_bytes(base::Bytes::copy_from(bytes));
  auto head = reader.next_event();
  if (!head) __builtin_trap();  // the same bytes decoded whole
  auto stream = iq::parse_usync_user_list(reader);
  if (tree.has_value() != stream.has_value()) __builtin_trap();
  if (tree && !(*tree == *stream)) __builtin_trap();
  if (tree) {
    (void)iq::parse_usync_device_list(*tree, true);
    (void)iq::parse_usync_device_list(*tree, false);
  }
  (void)iq::parse_usync_response(reply);
  (void)iq::parse_user_info_response(reply);
}

void groups(const binary::Node& reply) {
  (void)iq::parse_group_info_response(reply);
  (void)iq::parse_invite_code_info_response(reply);
  (void)iq::parse_create_group_response(iq::GroupCreateOptions{.is_parent = true}, reply);
  (void)iq::parse_invite_link_response(reply);
  (void)iq::parse_join_group_response(reply);
  for (auto action : {"add", "remove", "promote", "demote"}) (void)iq::parse_participant_change_response(reply, action);
  (void)iq::parse_group_metadata(reply);
  (void)iq::parse_group_notification(reply);
}

void account(const binary::Node& reply) {
  (void)iq::parse_mex_response(reply, iq::MexQuery{{}, "Fuzz", "1"});
  (void)iq::parse_blocklist_response(reply);
  (void)iq::parse_privacy_settings(reply);
  (void)iq::parse_privacy_setting_dhash(reply);
  (void)iq::parse_profile_picture_response(reply, iq::ProfilePictureRequest{.jid = binary::Jid()});
  (void)iq::parse_set_picture_response(reply, iq::SetPictureRequest{std::vector<std::uint8_t>{1}, std::nullopt});
  (void)iq::parse_media_conn_response(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto ref = binary::unmarshal_node(bytes);
  if (!ref) return 0;
  const binary::Node reply = binary::Node::to_owned_interned(*ref);
  usync(reply, bytes);
  groups(reply);
  account(reply);
  return 0;
}
