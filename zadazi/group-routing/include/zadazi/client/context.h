// Former name of the group routing record, kept until every user has moved to zadazi/group_routing.
#pragma once

#include "zadazi/group_routing/routing_info.h"

namespace zadazi {
namespace client = group_routing;
}  // namespace zadazi
