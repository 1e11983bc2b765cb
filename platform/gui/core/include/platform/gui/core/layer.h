// Layers: shapes are painted in Order bands; within a band areas keep their own order (see the context).
#pragma once

#include <cstdint>

#include "platform/gui/core/id.h"

namespace platform::gui {

// Back to front. Modal sits above Foreground so a modal dialog covers every window but not tooltips.
enum class Order : uint8_t { Background, Middle, Foreground, Modal, Tooltip, Debug };
inline constexpr Order kAllOrders[] = {Order::Background, Order::Middle,  Order::Foreground,
                                       Order::Modal,      Order::Tooltip, Order::Debug};

struct LayerId {
  Order order = Order::Middle;
  Id id;

  static LayerId background() { return {Order::Background, Id::make("background")}; }
  static LayerId debug() { return {Order::Debug, Id::make("debug")}; }
  constexpr auto operator<=>(const LayerId&) const = default;
};

}  // namespace platform::gui
