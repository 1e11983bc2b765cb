// Decodes hostile bytes as any schema type (the first byte picks it). Whatever decodes must re-encode to
// bytes that decode to an equal value and encode identically again.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "message_schema/engine_test.schema.h"
#include "schema_types.h"

namespace {

using namespace message_schema;

const std::vector<const MessageInfo*>& every_type() {
  static const std::vector<const MessageInfo*> all = [] {
    std::vector<const MessageInfo*> v = test::schema_types();
    for (const MessageInfo* info : all_messages_engine_test()) v.push_back(info);
    return v;
  }();
  return all;
}

void check(bool ok, const char* what, const MessageInfo& info) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", info.name, what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& types = every_type();
  const MessageInfo& info = *types[data[0] % types.size()];
  void* value = info.create();
  auto decoded = engine::merge_top(info, value, Input(data + 1, size - 1));
  if (decoded) {
    const Output bytes = engine::encode_to_vec(info, value);
    check(bytes.size() == engine::checked_encoded_len(info, value), "size pass disagrees with the encoder", info);
    void* again = info.create();
    check(engine::merge_top(info, again, bytes).has_value(), "re-encoded bytes do not decode", info);
    check(engine::equal(info, value, again), "re-decoded value differs", info);
    check(engine::encode_to_vec(info, again) == bytes, "second encoding differs", info);
    void* copy = engine::clone(info, value);
    check(engine::equal(info, copy, value), "copy differs", info);
    info.destroy(copy);
    info.destroy(again);
  } else {
    check(!decoded.error().message().empty(), "error without text", info);
  }
  info.destroy(value);
  return 0;
}
