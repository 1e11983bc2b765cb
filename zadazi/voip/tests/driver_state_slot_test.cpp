#include "zadazi/voip/driver_state_slot.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zadazi::voip {
namespace {

struct Flaky {
  int value = 0;
  bool fail_copy = false;
  Flaky() = default;
  Flaky(int v, bool f) : value(v), fail_copy(f) {}
  Flaky(const Flaky& o) : value(o.value), fail_copy(o.fail_copy) {
    if (fail_copy) throw std::runtime_error("copy failed");
  }
  Flaky& operator=(const Flaky& o) {
    if (o.fail_copy) throw std::runtime_error("copy failed");
    value = o.value;
    fail_copy = o.fail_copy;
    return *this;
  }
};

TEST(DriverStateSlot, StoresCopiesAndRefusesAfterAFailedWriter) {
  DriverStateSlot<Flaky> slot;
  EXPECT_FALSE(slot.load().has_value());
  slot.store(Flaky{3, false});
  EXPECT_EQ(slot.load()->value, 3);
  EXPECT_THROW(slot.store(Flaky{4, true}), std::runtime_error);
  EXPECT_TRUE(slot.poisoned());
  EXPECT_FALSE(slot.load().has_value());
  slot.store(Flaky{5, false});  // not stored
  EXPECT_FALSE(slot.load().has_value());
}

}  // namespace
}  // namespace zadazi::voip
