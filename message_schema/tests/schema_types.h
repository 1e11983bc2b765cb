// Every generated message type of the schema library, looked up by name, and a table-driven check of byte rows:
// decode the input as the named type, then compare the re-encoding (or the decode error) with the row.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "message_schema/runtime.h"
#include "test_bytes.h"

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
    for (auto list : {all_messages_handshake(), all_messages_external_blob(), all_messages_client_payload(),
                      all_messages_device_identity(), all_messages_key_index(), all_messages_prekey_record(),
                      all_messages_message(), all_messages_text_message(), all_messages_media(),
                      all_messages_context_info(), all_messages_message_context_info(), all_messages_bot_metadata(),
                      all_messages_control_message(), all_messages_interactive(), all_messages_ai_response(),
                      all_messages_common(), all_messages_web_message_info(), all_messages_history_sync(),
                      all_messages_sync_action(), all_messages_app_state_patch()}) {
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

// `out` is the expected re-encoding in hex, "=" for the input itself, or "!" and the error text for a decode
// that must fail ("!wire type mismatch on field 7: expected 2, got 0"). Hex may repeat a byte: "61*200".
struct ByteRow {
  const char* type;
  const char* in;
  const char* out;
};

inline std::vector<std::uint8_t> expand_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    std::string_view token = text.substr(i, j - i);
    std::size_t repeat = 1;
    if (const auto star = token.find('*'); star != std::string_view::npos) {
      repeat = std::stoul(std::string(token.substr(star + 1)));
      token = token.substr(0, star);
    }
    const auto bytes = unhex(token);
    for (std::size_t k = 0; k < repeat; ++k) out.insert(out.end(), bytes.begin(), bytes.end());
    i = j;
  }
  return out;
}

inline void check_rows(std::span<const ByteRow> rows) {
  for (const ByteRow& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " <- " + row.in);
    const MessageInfo* info = find_type(row.type);
    ASSERT_NE(info, nullptr) << "no type " << row.type;
    const auto in = expand_hex(row.in);
    Owned value(*info);
    auto decoded = engine::merge_top(*info, value.p, in);
    const std::string_view out = row.out;
    if (!out.empty() && out[0] == '!') {
      ASSERT_FALSE(decoded.has_value()) << "decoded to " << hex(engine::encode_to_vec(*info, value.p));
      EXPECT_EQ(decoded.error().message(), out.substr(1));
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    const auto expected = out == "=" ? in : expand_hex(out);
    const Output again = engine::encode_to_vec(*info, value.p);
    EXPECT_EQ(hex(again), hex(expected));
    EXPECT_EQ(engine::checked_encoded_len(*info, value.p), again.size());
  }
}

}  // namespace message_schema::test
