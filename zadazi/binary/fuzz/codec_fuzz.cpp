// Feeds arbitrary bytes to the stanza decoder, the validating skipper, frame unpacking and the streaming
// reader (plain and inflating). The first byte picks the path; nothing may crash or disagree.
#include <cstddef>
#include <cstdint>
#include <span>

#include "zadazi/base/bytes.h"
#include "zadazi/binary/attr_parser.h"
#include "zadazi/binary/decoder.h"
#include "zadazi/binary/encoder.h"
#include "zadazi/binary/stream.h"

namespace {

using namespace zadazi;

void exercise(const binary::NodeRef& n) {
  (void)binary::node_log_summary(n);
  binary::AttrParser p(n);
  for (const auto& a : n.attrs) {
    (void)p.optional_u64(a.key.view());
    (void)p.optional_jid(a.key.view(), false);
  }
  (void)p.finish();
  binary::Node owned = n.to_owned();
  auto again = binary::marshal_node(owned);
  if (!again) __builtin_trap();  // anything the decoder accepts can be written again
  if (!binary::unmarshal_node(std::span<const std::uint8_t>(*again).subspan(1))) __builtin_trap();
}

void walk(binary::NodeStreamReader reader, std::uint8_t script) {
  for (int step = 0; step < 512; ++step) {
    bool ok;
    switch ((script >> (step % 4 * 2)) & 3) {
      case 0:
      case 1: {
        auto e = reader.next_event();
        ok = e.has_value();
        if (ok) (void)binary::node_log_summary(e->node);
        break;
      }
      case 2: {
        auto c = reader.read_child_node();
        ok = c.has_value();
        if (ok && c->has_value()) (void)binary::node_log_summary((*c)->node);
        break;
      }
      default:
        ok = reader.skip_element().has_value();
    }
    if (!ok) return;
  }
  (void)reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t mode = data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (mode & 3) {
    case 0: {
      auto n = binary::unmarshal_node(rest);
      auto v = binary::validate_node(rest);
      if (n.has_value() != v.has_value()) __builtin_trap();  // the skipper follows the same rules
      if (n) exercise(*n);
      break;
    }
    case 1: {
      auto body = binary::unpack_frame(base::Bytes::copy_from(rest));
      if (body) {
        auto n = binary::unmarshal_shared(*body);
        if (n) (void)binary::node_log_summary(n->node);
      }
      break;
    }
    case 2:
      walk(binary::NodeStreamReader::over_bytes(base::Bytes::copy_from(rest)), mode);
      break;
    default:
      walk(binary::NodeStreamReader::over_inflater(base::Bytes::copy_from(rest)), mode);
      break;
  }
  return 0;
}
