// Local days in these tests are UTC days, for the whole test binary.
#pragma once

#include <cstdlib>
#include <ctime>

namespace velmora::ui::conversation::test_zone {

struct UtcZone {
  UtcZone() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
inline const UtcZone utc_zone;

}  // namespace velmora::ui::conversation::test_zone
