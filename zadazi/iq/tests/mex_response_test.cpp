#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/testing.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/mex_error.h"

namespace zadazi::iq {
namespace {

using binary::Node;
using binary::NodeBuilder;

MexQuery query(std::string_view name, std::string_view doc_id) { return MexQuery{{}, name, doc_id}; }

Node reply_with_text(std::string_view json) {
  return NodeBuilder("iq").children({NodeBuilder("result").text_content(json).build()}).build();
}

TEST(ParseMexResponse, PayloadAsBytesOrText) {
  const std::string json = R"({"data":{"xwa2_group":{"id":"1"}}})";
  auto text = parse_mex_response(reply_with_text(json), query("GroupQuery", "123"));
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(text->data, R"({"xwa2_group":{"id":"1"}})");
  EXPECT_FALSE(text->errors);
  const Node bytes_reply =
      NodeBuilder("iq")
          .children({NodeBuilder("result").bytes_content(binary::ByteContent(json.begin(), json.end())).build()})
          .build();
  auto bytes = parse_mex_response(bytes_reply, query("GroupQuery", "123"));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, *text);
  // Not JSON, or trailing text after the value: the JSON reader's error.
  for (std::string_view bad : {"not json", R"({"data":1} x)"}) {
    auto refused = parse_mex_response(reply_with_text(bad), query("GroupQuery", "1"));
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_FALSE(refused.error().message().empty());
  }
}

TEST(ParseMexResponse, ShapeFailures) {
  auto missing = parse_mex_response(NodeBuilder("iq").build(), query("Q", "1"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Missing <result> node in MEX response");
  auto nested = parse_mex_response(
      NodeBuilder("iq").children({NodeBuilder("result").children({Node("x")}).build()}).build(), query("Q", "1"));
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message(), "MEX result node content is not binary or string");
  auto empty = parse_mex_response(NodeBuilder("iq").children({Node("result")}).build(), query("Q", "1"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "MEX result node content is not binary or string");
}

TEST(ParseMexResponse, TheChosenGraphQlErrorAndTheStaleQueryWarning) {
  platform::log::testing::CapturingLogger sink;
  platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Warn);
  struct Row {
    std::string_view name;
    std::string json;
    std::int32_t code;
    std::string message;
    bool stale;
  };
  const std::vector<Row> rows = {
      {"first with a code wins", R"({"errors":[{"message":"a"},{"message":"b","extensions":{"error_code":403}}]})", 403,
       "b", false},
      {"the summary wins over a code",
       R"({"errors":[{"message":"a"},{"message":"b","extensions":{"error_code":400}},{"message":"c","extensions":{"is_summary":true}}]})",
       500, "c", false},
      {"extensions without flag or code: the first",
       R"({"errors":[{"message":"a"},{"message":"b","extensions":{"severity":"x"}}]})", 500, "a", false},
      {"documents (plural) were not found is no stale id", R"({"errors":[{"message":"documents were not found"}]})",
       500, "documents were not found", false},
      {"no code anywhere: the first, 500", R"({"errors":[{"message":"first"},{"message":"second"}]})", 500, "first",
       false},
      {"capitals still count", R"({"errors":[{"message":"UNKNOWN QUERY 77","extensions":{"error_code":400}}]})", 400,
       "UNKNOWN QUERY 77", true},
      {"persisted query", R"({"errors":[{"message":"PersistedQueryNotFound"}]})", 500, "PersistedQueryNotFound", true},
      {"document", R"({"errors":[{"message":"Document not found"}]})", 500, "Document not found", true},
      {"doc_id", R"({"data":null,"errors":[{"message":"bad doc_id"}]})", 500, "bad doc_id", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parse_mex_response(reply_with_text(row.json), query("FetchGroup", "9001"));
    ASSERT_FALSE(got.has_value());
    const auto* fatal = got.error().downcast_ref<MexFatalError>();
    ASSERT_NE(fatal, nullptr);
    EXPECT_EQ(fatal->query, "FetchGroup");
    EXPECT_EQ(fatal->code, row.code);
    EXPECT_EQ(fatal->message_text, row.message);
    const auto records = sink.take();
    ASSERT_EQ(records.size(), row.stale ? 1u : 0u);
    if (row.stale) {
      EXPECT_EQ(records[0].message,
                "MEX query 'FetchGroup' (doc_id=9001) looks like a stale persisted-query id: " + row.message +
                    ". Refresh zadazi::iq::mex_operations from the latest WA Web bundle.");
    }
  }
  // An empty error list is no failure.
  EXPECT_TRUE(parse_mex_response(reply_with_text(R"({"data":{},"errors":[]})"), query("Q", "1")).has_value());
}

TEST(ParseMexResponse, ErrorRecordsAreReadStrictly) {
  struct Row {
    std::string_view name;
    std::string json;
    std::optional<MexGraphQLError> first;  // none: the document is refused
  };
  const std::vector<Row> rows = {
      {"message only", R"({"errors":[{"message":"m"}]})", MexGraphQLError{"m", std::optional<MexErrorExtensions>{}}},
      {"extensions", R"({"errors":[{"message":"m","extensions":{"error_code":429,"is_retryable":true}}]})",
       MexGraphQLError{"m", MexErrorExtensions{429, std::nullopt, true, std::nullopt}}},
      {"null extensions and unknown keys", R"({"errors":[{"path":[1,{"x":2}],"message":"m","extensions":null}]})",
       MexGraphQLError{"m", std::optional<MexErrorExtensions>{}}},
      {"array form", R"({"errors":[["m",null]]})", MexGraphQLError{"m", std::optional<MexErrorExtensions>{}}},
      {"negative code", R"({"errors":[{"message":"m","extensions":{"error_code":-1}}]})",
       MexGraphQLError{"m", MexErrorExtensions{-1, std::nullopt, std::nullopt, std::nullopt}}},
      {"array form too short", R"({"errors":[["m"]]})", std::nullopt},
      {"no message", R"({"errors":[{"extensions":{}}]})", std::nullopt},
      {"message twice", R"({"errors":[{"message":"a","message":"b"}]})", std::nullopt},
      {"code out of range", R"({"errors":[{"message":"m","extensions":{"error_code":2147483648}}]})", std::nullopt},
      {"code with a fraction", R"({"errors":[{"message":"m","extensions":{"error_code":1.5}}]})", std::nullopt},
      {"wrong type", R"({"errors":[{"message":7}]})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parse_mex_response(reply_with_text(row.json), query("Q", "1"));
    ASSERT_FALSE(got.has_value());
    const auto* fatal = got.error().downcast_ref<MexFatalError>();
    if (!row.first) {
      EXPECT_EQ(fatal, nullptr) << got.error().message();
      continue;
    }
    ASSERT_NE(fatal, nullptr) << got.error().message();
    EXPECT_EQ(fatal->message_text, row.first->message);
    const auto& ext = row.first->extensions;
    EXPECT_EQ(fatal->code, ext && ext->error_code ? *ext->error_code : 500);
  }
  // "errors" null or absent: none; "data" kept as its JSON text.
  for (std::string_view json : {R"({"data":{"a": [1, 2]},"errors":null})", R"({"data":{"a": [1, 2]}})"}) {
    auto ok = parse_mex_response(reply_with_text(json), query("Q", "1"));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_FALSE(ok->errors);
    EXPECT_EQ(ok->data, R"({"a": [1, 2]})");
  }
}

TEST(BuildMexRequest, CarriesTheDocIdAndTheVariablesAsBytes) {
  MexQuery q{{'{', '}'}, "Op", "9767147403369991"};
  InfoQuery iq = build_mex_request(q);
  EXPECT_EQ(iq.namespace_, "w:mex");
  EXPECT_EQ(iq.query_type, InfoQueryType::Get);
  EXPECT_EQ(iq.to, server_address());
  const auto& children = std::get<std::vector<Node>>(iq.content);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].tag.view(), "query");
  EXPECT_EQ(children[0].attr("query_id")->as_str().view(), "9767147403369991");
  ASSERT_NE(children[0].bytes(), nullptr);
  EXPECT_EQ(*children[0].bytes(), (binary::ByteContent{'{', '}'}));
}

}  // namespace
}  // namespace zadazi::iq
