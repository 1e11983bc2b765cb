// Decodes hostile bytes as a Message, the end-to-end plaintext. Whatever decodes must re-encode to bytes of the
// measured length that decode to an equal value and encode identically again; a copy equals its source.
#include <cstdio>
#include <cstdlib>

#include "message_schema/message.schema.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "Message: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace message_schema;
  auto decoded = Message::decode(Input(data, size));
  if (!decoded) {
    check(!decoded.error().message().empty(), "error without text");
    return 0;
  }
  const Output bytes = decoded->encode_to_vec();
  check(bytes.size() == decoded->encoded_len(), "size pass disagrees with the encoder");
  auto again = Message::decode(bytes);
  check(again.has_value(), "re-encoded bytes do not decode");
  check(*again == *decoded, "re-decoded value differs");
  check(again->encode_to_vec() == bytes, "second encoding differs");
  const Message copy = decoded->deep_clone();
  check(copy == *decoded, "copy differs");
  return 0;
}
