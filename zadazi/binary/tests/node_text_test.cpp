#include "zadazi/binary/node_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zadazi::binary {
namespace {

TEST(NodeText, CompactFormWritesAttributesInOrderAndTheContent) {
  struct Case {
    const char* name;
    Node node;
    std::string text;
  };
  const Jid device("15551230000", JidServer::Pn, 0, 3);
  const std::vector<Case> cases = {
      {"empty element", NodeBuilder("count").build(), "<count/>"},
      {"attributes in their order", NodeBuilder("error").attrs({{"text", "gone"}, {"code", "406"}}).build(),
       R"(<error text="gone" code="406"/>)"},
      {"an address in its text form", NodeBuilder("user").attr_jid_core("jid", device).build(),
       R"(<user jid="15551230000:3@s.whatsapp.net"/>)"},
      {"text escaped", NodeBuilder("body").text_content("a<b & \"c\"").build(),
       "<body>a&lt;b &amp; &quot;c&quot;</body>"},
      {"bytes by their length", NodeBuilder("value").bytes_content({0x00, 0xFF, 0x10}).build(),
       "<value><!-- 3 bytes --></value>"},
      {"printable bytes as text", NodeBuilder("value").bytes_content({'o', 'k'}).build(), "<value>ok</value>"},
      {"a control character is not text", NodeBuilder("value").text_content("a\nb").build(),
       "<value><!-- 3 bytes --></value>"},
      {"children in turn",
       NodeBuilder("list")
           .children({NodeBuilder("item").attrs({{"id", "1"}}).build(), NodeBuilder("item").text_content("x").build()})
           .build(),
       R"(<list><item id="1"/><item>x</item></list>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmt_compact(c.node), c.text);
  }
}

TEST(NodeText, ContentLinesCarryTheirIndent) {
  const Node list = NodeBuilder("list")
                        .children({NodeBuilder("a").build(), NodeBuilder("b").bytes_content({0xC3, 0x28}).build()})
                        .build();
  EXPECT_EQ(render_node_content(list, 2), (std::vector<std::string>{"  <a/>", "  <b><!-- 2 bytes --></b>"}));
  EXPECT_TRUE(render_node_content(NodeBuilder("none").build()).empty());
}

}  // namespace
}  // namespace zadazi::binary
