// Every schema type round-trips through our codec, and for the types whose rules match the reference
// protobuf implementation, protoc reads our bytes back to the same values (its re-encoding is identical).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "message_schema/client_payload.schema.h"
#include "message_schema/device_identity.schema.h"
#include "message_schema/engine_test.schema.h"
#include "message_schema/external_blob.schema.h"
#include "message_schema/handshake.schema.h"
#include "message_schema/key_index.schema.h"
#include "random_fill.h"
#include "test_bytes.h"

namespace message_schema {
namespace {

using velmora_test::IsOk;

std::vector<const MessageInfo*> every_type() {
  std::vector<const MessageInfo*> all;
  for (auto list : {all_messages_handshake(), all_messages_external_blob(), all_messages_client_payload(),
                    all_messages_device_identity(), all_messages_key_index(), all_messages_engine_test()}) {
    all.insert(all.end(), list.begin(), list.end());
  }
  return all;
}

struct Owned {
  const MessageInfo* info;
  void* p;
  explicit Owned(const MessageInfo& i) : info(&i), p(i.create()) {}
  ~Owned() { info->destroy(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

TEST(SchemaRoundTrip, EveryTypeWithSeededRandomValues) {
  for (const MessageInfo* info : every_type()) {
    SCOPED_TRACE(info->name);
    std::mt19937_64 rng(0x5EED);
    for (int i = 0; i < 100; ++i) {
      Owned value(*info);
      test::fill_random(*info, value.p, rng, {});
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

  // protoc --decode of our bytes, then protoc --encode of its text.
  std::string protoc(const std::string& mode, const std::string& type, const std::string& proto,
                     const std::filesystem::path& in, const std::filesystem::path& out) {
    const std::string cmd = std::string(MESSAGE_SCHEMA_PROTOC) + " --" + mode + "=message_schema." + type + " -I" +
                            MESSAGE_SCHEMA_PROTO_DIR + " -I" + MESSAGE_SCHEMA_TEST_PROTO_DIR + " -I/usr/include " +
                            proto + " < " + in.string() + " > " + out.string() + " 2>" + (dir_ / "err").string();
    return std::system(cmd.c_str()) == 0 ? std::string() : slurp(dir_ / "err");
  }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;
};

struct CrossRow {
  const MessageInfo* info;
  const char* proto;
};

TEST_F(ProtocCrossCheck, ProtocReadsOurBytesBackToTheSameValues) {
  const CrossRow rows[] = {
      {&kInfo_HandshakeMessage, "handshake.proto"},
      {&kInfo_CertChain, "handshake.proto"},
      {&kInfo_CertificateDetails, "handshake.proto"},
      {&kInfo_ExternalBlobReference, "external_blob.proto"},
      {&kInfo_ClientPayload, "client_payload.proto"},
      {&kInfo_CompanionProps, "client_payload.proto"},
      {&kInfo_HistorySyncConfig, "client_payload.proto"},
      {&kInfo_ADVHmacContainer, "device_identity.proto"},
      {&kInfo_ADVSignedDeviceIdentity, "device_identity.proto"},
      {&kInfo_ADVDeviceIdentity, "device_identity.proto"},
      {&kInfo_VerifiedNameDetails, "device_identity.proto"},
      {&kInfo_ClientPropsPayload, "device_identity.proto"},
      {&kInfo_KeyIndexList, "key_index.proto"},
      {&kInfo_TestLists, "engine_test.proto"},
      {&kInfo_TestNode, "engine_test.proto"},
      {&kInfo_TestPlain, "engine_test.proto"},
  };
  std::mt19937_64 rng(77);
  for (const auto& row : rows) {
    for (int i = 0; i < 6; ++i) {
      Owned value(*row.info);
      test::fill_random(*row.info, value.p, rng, {.depth = 3, .max_list = 3, .max_map = 1});
      const Output ours = engine::encode_to_vec(*row.info, value.p);
      SCOPED_TRACE(std::string(row.info->name) + ": " + test::hex(ours));
      const auto bin = dir_ / "ours.bin", text = dir_ / "decoded.txt", again = dir_ / "again.bin";
      std::ofstream(bin, std::ios::binary)
          .write(reinterpret_cast<const char*>(ours.data()), static_cast<std::streamsize>(ours.size()));
      ASSERT_EQ(protoc("decode", row.info->name, row.proto, bin, text), "");
      ASSERT_EQ(protoc("encode", row.info->name, row.proto, text, again), "");
      const std::string theirs = slurp(again);
      EXPECT_EQ(test::hex(Output(theirs.begin(), theirs.end())), test::hex(ours)) << slurp(text);
    }
  }
}

TEST_F(ProtocCrossCheck, DecodedTextNamesOurValues) {
  ClientPayload p;
  p.username = 42;
  p.field41 = false;
  p.user_agent.emplace().app_version.emplace().primary = 2;
  const Output ours = p.encode_to_vec();
  const auto bin = dir_ / "p.bin", text = dir_ / "p.txt";
  std::ofstream(bin, std::ios::binary)
      .write(reinterpret_cast<const char*>(ours.data()), static_cast<std::streamsize>(ours.size()));
  ASSERT_EQ(protoc("decode", "ClientPayload", "client_payload.proto", bin, text), "");
  EXPECT_EQ(slurp(text), "username: 42\nuser_agent {\n  app_version {\n    primary: 2\n  }\n}\nfield41: false\n");
}

}  // namespace
}  // namespace message_schema
