#include "orvalis/core/ab_props.h"

#include <algorithm>
#include <array>

namespace orvalis::client {
namespace {

constexpr std::array<std::int32_t, 25> kTrackedAbProps = {865,   909,   996,   997,   3234,  4746,  4991,  9435,  9666,
                                                          10518, 11261, 11262, 14303, 15313, 15491, 16329, 17731, 18405,
                                                          18406, 18786, 20798, 24941, 25034, 30084, 31113};
static_assert(std::is_sorted(kTrackedAbProps.begin(), kTrackedAbProps.end()));

}  // namespace

bool is_tracked_ab_prop(std::int32_t code) noexcept {
  return std::binary_search(kTrackedAbProps.begin(), kTrackedAbProps.end(), code);
}

}  // namespace orvalis::client
