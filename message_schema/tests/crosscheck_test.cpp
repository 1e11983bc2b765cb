// Every schema type round-trips through our codec, and for the types whose rules match the reference protobuf
// implementation, protoc reads our bytes back to the same values (its re-encoding is identical).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "message_schema/client_payload.schema.h"
#include "message_schema/engine_test.schema.h"
#include "random_fill.h"
#include "schema_types.h"
#include "test_bytes.h"

namespace message_schema {
namespace {

using test::Owned;
using velmora_test::IsOk;

std::vector<const MessageInfo*> every_type() {
  std::vector<const MessageInfo*> all = test::schema_types();
  for (const MessageInfo* info : all_messages_engine_test()) all.push_back(info);
  return all;
}

// Large trees (a message holds a hundred sub-messages) stay small enough to check thousands of them.
test::FillOptions fill_for(const MessageInfo& info, int depth) {
  return {.depth = info.field_count > 40 ? depth - 1 : depth, .max_list = 2, .max_map = 1};
}

TEST(SchemaRoundTrip, EveryTypeWithSeededRandomValues) {
  for (const MessageInfo* info : every_type()) {
    SCOPED_TRACE(info->name);
    std::mt19937_64 rng(0x5EED);
    for (int i = 0; i < 25; ++i) {
      Owned value(*info);
      test::fill_random(*info, value.p, rng, fill_for(*info, 3));
      const Output bytes = engine::encode_to_vec(*info, value.p);
      ASSERT_EQ(bytes.size(), engine::checked_encoded_len(*info, value.p));
      Owned back(*info);
      ASSERT_THAT(engine::merge_top(*info, back.p, bytes), IsOk()) << test::hex(bytes);
      EXPECT_TRUE(engine::equal(*info, value.p, back.p)) << test::hex(bytes);
      EXPECT_EQ(engine::encode_to_vec(*info, back.p), bytes);
      // A deep copy equals its source and encodes the same.
      void* copy = engine::clone(*info, value.p);
      EXPECT_TRUE(engine::equal(*info, copy, value.p));
      EXPECT_EQ(engine::encode_to_vec(*info, copy), bytes);
      info->destroy(copy);
    }
  }
}

class ProtocCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/message_schema_crosscheckXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // protoc --decode or --encode of `in` as `type`, with the schema and the test folder on the import path.
  std::string protoc(const std::string& mode, const std::string& type, const std::string& proto,
                     const std::filesystem::path& in, const std::filesystem::path& out) {
    const std::string cmd = std::string(MESSAGE_SCHEMA_PROTOC) + " --" + mode + "=message_schema." + type + " -I" +
                            dir_.string() + " -I" + MESSAGE_SCHEMA_PROTO_DIR + " -I" + MESSAGE_SCHEMA_TEST_PROTO_DIR +
                            " -I/usr/include " + proto + " < " + in.string() + " > " + out.string() + " 2>" +
                            (dir_ / "err").string();
    return std::system(cmd.c_str()) == 0 ? std::string() : slurp(dir_ / "err");
  }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  static void spit(const std::filesystem::path& p, const Output& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path dir_;
};

// The top-level fields of a wrapper's bytes, by field number, each as its raw record.
std::multimap<std::uint32_t, Output> records_of(const Output& bytes) {
  std::multimap<std::uint32_t, Output> out;
  Input in(bytes);
  while (!in.empty()) {
    const Input start = in;
    auto key = protobuf_decode_key_slice(in);
    if (!key || !protobuf_skip_field(key->field_number, key->wire_type, in, kDefaultDepth)) break;
    out.emplace(key->field_number, Output(start.begin(), start.begin() + (start.size() - in.size())));
  }
  return out;
}

// One wrapper message with a list field per type carries every sample in one protoc run each way. The samples
// leave unset the fields that our rules place differently (a oneof written at its lowest member, a second wire
// form of one number); the byte rows check those.
TEST_F(ProtocCrossCheck, ProtocReadsOurBytesBackToTheSameValues) {
  const auto all = every_type();
  std::vector<const MessageInfo*> checked;
  std::string proto = "syntax = \"proto2\";\npackage message_schema;\n";
  for (const char* file : {"handshake.proto", "external_blob.proto", "client_payload.proto", "device_identity.proto",
                           "key_index.proto", "prekey_record.proto", "message.proto", "engine_test.proto"}) {
    proto += std::string("import \"") + file + "\";\n";
  }
  proto += "message CrossCheckAll {\n";
  for (const MessageInfo* info : all) {
    checked.push_back(info);
    proto += "  repeated " + std::string(info->name) + " t" + std::to_string(checked.size()) + " = " +
             std::to_string(checked.size()) + ";\n";
  }
  proto += "}\n";
  std::ofstream(dir_ / "cross_check_all.proto") << proto;

  std::mt19937_64 rng(77);
  Output ours;
  for (std::size_t k = 0; k < checked.size(); ++k) {
    const MessageInfo& info = *checked[k];
    for (int i = 0; i < 3; ++i) {
      Owned value(info);
      auto options = fill_for(info, 3);
      options.field_order_only = true;
      test::fill_random(info, value.p, rng, options);
      const Output body = engine::encode_to_vec(info, value.p);
      put_length_delimited(ours, static_cast<std::uint32_t>(k + 1), Input(body));
    }
  }
  const auto bin = dir_ / "ours.bin", text = dir_ / "decoded.txt", again = dir_ / "again.bin";
  spit(bin, ours);
  ASSERT_EQ(protoc("decode", "CrossCheckAll", "cross_check_all.proto", bin, text), "");
  ASSERT_EQ(protoc("encode", "CrossCheckAll", "cross_check_all.proto", text, again), "");
  const std::string theirs_text = slurp(again);
  const Output theirs(theirs_text.begin(), theirs_text.end());
  if (theirs == ours) return;
  const auto a = records_of(ours), b = records_of(theirs);
  for (std::size_t k = 1; k <= checked.size(); ++k) {
    auto [ai, ae] = a.equal_range(static_cast<std::uint32_t>(k));
    auto [bi, be] = b.equal_range(static_cast<std::uint32_t>(k));
    for (; ai != ae && bi != be; ++ai, ++bi) {
      EXPECT_EQ(test::hex(bi->second), test::hex(ai->second)) << checked[k - 1]->name;
    }
  }
  FAIL() << "protoc re-encoded the samples differently";
}

TEST_F(ProtocCrossCheck, DecodedTextNamesOurValues) {
  ClientPayload p;
  p.username = 42;
  p.field41 = false;
  p.user_agent.emplace().app_version.emplace().primary = 2;
  const Output ours = p.encode_to_vec();
  const auto bin = dir_ / "p.bin", text = dir_ / "p.txt";
  spit(bin, ours);
  ASSERT_EQ(protoc("decode", "ClientPayload", "client_payload.proto", bin, text), "");
  EXPECT_EQ(slurp(text), "username: 42\nuser_agent {\n  app_version {\n    primary: 2\n  }\n}\nfield41: false\n");
}

}  // namespace
}  // namespace message_schema
