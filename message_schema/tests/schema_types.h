// Every generated message type of the schema library, looked up by name.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "message_schema/runtime.h"

namespace message_schema {
std::span<const MessageInfo* const> all_messages_handshake();
std::span<const MessageInfo* const> all_messages_external_blob();
std::span<const MessageInfo* const> all_messages_client_payload();
std::span<const MessageInfo* const> all_messages_device_identity();
std::span<const MessageInfo* const> all_messages_key_index();
std::span<const MessageInfo* const> all_messages_prekey_record();
std::span<const MessageInfo* const> all_messages_message();
std::span<const MessageInfo* const> all_messages_text_message();
std::span<const MessageInfo* const> all_messages_media();
std::span<const MessageInfo* const> all_messages_context_info();
std::span<const MessageInfo* const> all_messages_message_context_info();
std::span<const MessageInfo* const> all_messages_bot_metadata();
std::span<const MessageInfo* const> all_messages_control_message();
std::span<const MessageInfo* const> all_messages_interactive();
std::span<const MessageInfo* const> all_messages_ai_response();
std::span<const MessageInfo* const> all_messages_common();
std::span<const MessageInfo* const> all_messages_web_message_info();
std::span<const MessageInfo* const> all_messages_history_sync();
std::span<const MessageInfo* const> all_messages_sync_action();
std::span<const MessageInfo* const> all_messages_app_state_patch();
}  // namespace message_schema

namespace message_schema::test {

inline const std::vector<const MessageInfo*>& schema_types() {
  static const std::vector<const MessageInfo*> all = [] {
    std::vector<const MessageInfo*> v;
    for (auto list : {all_messages_handshake(),
                      all_messages_external_blob(),
                      all_messages_client_payload(),
                      all_messages_device_identity(),
                      all_messages_key_index(),
                      all_messages_prekey_record(),
                      all_messages_message(),
                      all_messages_text_message(),
                      all_messages_media(),
                      all_messages_context_info(),
                      all_messages_message_context_info(),
                      all_messages_bot_metadata(),
                      all_messages_control_message(),
                      all_messages_interactive(),
                      all_messages_ai_response(),
                      all_messages_common(),
                      all_messages_web_message_info(),
                      all_messages_history_sync(),
                      all_messages_sync_action(),
                      all_messages_app_state_patch()}) {
      v.insert(v.end(), list.begin(), list.end());
    }
    return v;
  }();
  return all;
}

inline const MessageInfo* find_type(std::string_view name) {
  for (const MessageInfo* info : schema_types()) {
    if (name == info->name) return info;
  }
  return nullptr;
}

// A value of a type known only by its table, destroyed with it.
struct Owned {
  const MessageInfo* info;
  void* p;
  explicit Owned(const MessageInfo& i) : info(&i), p(i.create()) {}
  ~Owned() { info->destroy(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

}  // namespace message_schema::test
