// Feeds arbitrary bytes as the certificate of a verified-name node; the reader must never fail hard.
#include <cstddef>
#include <cstdint>

#include "zadazi/binary/node.h"
#include "zadazi/types/verified_name.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zadazi::binary::NodeBuilder builder("verified_name");
  builder.bytes_content(zadazi::binary::ByteContent(data, data + size));
  const auto node = builder.build();
  const auto name = zadazi::types::parse_verified_name(node);
  if (!name.certificate || name.certificate->size() != size) __builtin_trap();
  (void)zadazi::types::parse_verified_name(node.as_node_ref());
  return 0;
}
