// Run twice by CTest: once with traces switched on by the general setting, once with the library setting
// switching them off again (it is read first). EXPECT_TRACES says which run this is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "zadazi/base/dyn_error.h"

namespace zadazi::base {
namespace {

enum class Leaf { Bad };
std::string_view message(Leaf) { return "input is bad"; }

bool traces_expected() {
  const char* want = std::getenv("EXPECT_TRACES");
  if (want == nullptr) ADD_FAILURE() << "EXPECT_TRACES is not set";
  return want != nullptr && std::string(want) == "1";
}

TEST(DynErrorTraceTest, CaptureFollowsTheEnvironment) {
  DynError typed = Leaf::Bad;
  DynError text = make_error("plain");
  DynError context = add_context("ctx", Leaf::Bad);
  for (const DynError* e : {&typed, &text, &context}) {
    EXPECT_EQ(!e->backtrace_text().empty(), traces_expected());
    EXPECT_EQ(e->debug_string().find("\n\nStack backtrace:\n") != std::string::npos, traces_expected());
  }
}

TEST(DynErrorTraceTest, ContextOverDynErrorKeepsTheInnerTrace) {
  DynError inner = Leaf::Bad;
  std::string trace = inner.backtrace_text();
  DynError outer = add_context("outer", std::move(inner));
  EXPECT_EQ(outer.backtrace_text(), trace);
  if (traces_expected()) {
    const std::string report = outer.debug_string();
    EXPECT_EQ(report.rfind("outer\n\nCaused by:\n    input is bad\n\nStack backtrace:\n", 0), 0u) << report;
  }
}

}  // namespace
}  // namespace zadazi::base
