#include "tandrel/log/filter.h"

#include <gtest/gtest.h>

namespace tandrel::log {
namespace {

using platform::log::Level;

TEST(Filter, RecordsPassByTheLongestMatchingPrefix) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool passes;
  };
  const Case cases[] = {
      {"warn,velmora=info", Level::Info, "velmora::backend::worker", true},
      {"warn,velmora=info", Level::Info, "tandrel_log::logger", false},
      {"warn,velmora=info", Level::Warn, "tandrel_log::logger", true},
      {"warn,velmora=info", Level::Debug, "velmora::backend::worker", false},
      // Prefixes are text, not path segments.
      {"warn,velmora=info", Level::Info, "velmoraX::io", true},
      // Of two equally long prefixes the later decides, in either direction.
      {"warn,velmora=info,velmora=debug", Level::Debug, "velmora::app", true},
      {"warn,velmora=debug,velmora=info", Level::Debug, "velmora::app", false},
      {"info,warn", Level::Info, "any", false},
      // A longer prefix wins over a shorter one whatever the order.
      {"velmora::backend=trace,velmora=error", Level::Trace, "velmora::backend::worker", true},
      {"velmora::backend=trace,velmora=error", Level::Warn, "velmora::app", false},
      // A prefix alone, or with "=" and nothing, admits every level; other targets fall back to the default.
      {"orvalis", Level::Trace, "orvalis::client", true},
      {"orvalis=", Level::Trace, "orvalis::client", true},
      {"orvalis", Level::Warn, "zadazi::noise", false},
      {"orvalis", Level::Error, "zadazi::noise", false},
      {"ERROR,orvalis", Level::Error, "zadazi::noise", true},
      // Level names in any letter case; off silences.
      {"TrAcE", Level::Trace, "x", true},
      {"off", Level::Error, "x", false},
      {"info,zadazi=OFF", Level::Error, "zadazi::crypto", false},
      // No valid directive at all: errors only.
      {"", Level::Error, "x", true},
      {"", Level::Warn, "x", false},
      {" , ,", Level::Warn, "x", false},
      {"velmora=loud", Level::Error, "velmora", true},
      {"velmora=loud", Level::Warn, "velmora", false},
      // White space around directives is not part of them.
      {" warn , velmora = info ", Level::Info, "velmora::x", false},
      {" warn , velmora=info ", Level::Info, "velmora::x", true},
      {"=info", Level::Info, "anything", true},
  };
  for (const auto& c : cases) {
    const Filter f = Filter::parse(c.filter);
    EXPECT_EQ(f.enabled(c.level, c.target), c.passes)
        << "filter \"" << c.filter << "\", " << platform::log::level_name(c.level) << " " << c.target;
  }
}

TEST(Filter, MalformedDirectivesAreReportedAndSkipped) {
  std::vector<std::string> malformed;
  const Filter f = Filter::parse("info,velmora=loud,a=b=c,zadazi=debug", &malformed);
  EXPECT_EQ(malformed, (std::vector<std::string>{"velmora=loud", "a=b=c"}));
  EXPECT_EQ(f.directives(), (std::vector<Directive>{{std::nullopt, Level::Info}, {"zadazi", Level::Debug}}));
  EXPECT_TRUE(f.enabled(Level::Info, "velmora::app"));
}

TEST(Filter, TheGlobalMaximumIsTheMostVerboseDirective) {
  struct Case {
    const char* filter;
    Level max;
  };
  const Case cases[] = {
      {"warn", Level::Warn}, {"warn,velmora=info", Level::Info},   {"off", Level::Off}, {"error,orvalis", Level::Trace},
      {"", Level::Error},    {"debug,velmora=warn", Level::Debug},
  };
  for (const auto& c : cases) EXPECT_EQ(Filter::parse(c.filter).max_level(), c.max) << c.filter;
}

}  // namespace
}  // namespace tandrel::log
