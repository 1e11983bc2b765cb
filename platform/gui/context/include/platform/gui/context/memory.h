// Widget memory: temporary values keyed by (Id, type), so two widgets, or two kinds of state of one widget,
// never collide. Nothing here is persisted; clear() drops every value.
#pragma once

#include <any>
#include <map>
#include <optional>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/gui/context/interaction.h"
#include "platform/gui/core/geometry.h"
#include "platform/gui/core/id.h"
#include "platform/gui/core/layer.h"

namespace platform::gui {

class IdTypeMap {
 public:
  template <typename T>
  std::optional<T> get_temp(Id id) const {
    auto it = map_.find({id, typeid(T)});
    if (it == map_.end()) return std::nullopt;
    return std::any_cast<const T&>(it->second);
  }
  template <typename T>
  void insert_temp(Id id, T value) {
    map_[{id, typeid(T)}] = std::move(value);
  }
  template <typename T>
  void remove_temp(Id id) {
    map_.erase({id, typeid(T)});
  }
  template <typename T>
  T& get_temp_mut_or_default(Id id) {
    auto [it, inserted] = map_.try_emplace({id, typeid(T)});
    if (inserted) it->second = T{};
    return std::any_cast<T&>(it->second);
  }
  template <typename T>
  T& get_temp_mut_or_insert_with(Id id, T value) {
    auto [it, inserted] = map_.try_emplace({id, typeid(T)});
    if (inserted) it->second = std::move(value);
    return std::any_cast<T&>(it->second);
  }
  size_t size() const { return map_.size(); }
  bool is_empty() const { return map_.empty(); }
  void clear() { map_.clear(); }
  // Drops every value stored for `id`, whatever its type.
  void remove_all(Id id) {
    std::erase_if(map_, [&](const auto& kv) { return kv.first.first == id; });
  }

 private:
  std::map<std::pair<Id, std::type_index>, std::any> map_;
};

struct Memory {
  IdTypeMap data;
  // Area layers back to front within their Order; the last is on top.
  std::vector<LayerId> area_order;
  std::map<LayerId, Rect> area_rects;
  // Focus and which widget the pointer holds.
  InteractionState interaction;

  void clear_everything() {
    data.clear();
    area_order.clear();
    area_rects.clear();
    interaction = {};
  }
};

}  // namespace platform::gui
