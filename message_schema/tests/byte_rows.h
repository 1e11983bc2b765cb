// Byte rows: a named type decodes the input and writes the expected bytes back, or refuses it with the expected
// error.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "schema_types.h"
#include "test_bytes.h"

namespace message_schema::test {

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

#define WTM(field, expected, got) "!wire type mismatch on field " #field ": expected " #expected ", got " #got

}  // namespace message_schema::test
