// The stand-in's own reading of a decrypted message payload: one level of protobuf fields by number, and
// the levels below it by path, so that a test can check the sub-message a client sent field by field.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora_test/chat_server/crypto.h"

namespace velmora_test::chat_server {

class PayloadFields {
 public:
  // None when the bytes are not a protobuf message.
  [[nodiscard]] static std::optional<PayloadFields> read(std::span<const std::uint8_t> bytes);

  // The first length-delimited field of that number read as a message; along a path, level by level.
  [[nodiscard]] std::optional<PayloadFields> sub(std::initializer_list<std::uint32_t> path) const;
  [[nodiscard]] std::optional<std::string> text(std::uint32_t number) const;
  [[nodiscard]] std::optional<std::uint64_t> varint(std::uint32_t number) const;
  [[nodiscard]] bool has(std::uint32_t number) const;

 private:
  struct Field {
    std::uint32_t number = 0;
    std::uint32_t wire = 0;
    std::uint64_t value = 0;  // varints
    Bytes bytes;              // length-delimited
  };
  std::vector<Field> fields_;
};

}  // namespace velmora_test::chat_server
