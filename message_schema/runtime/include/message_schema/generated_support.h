// Helpers that the generated field tables instantiate once per message type. Only generated sources
// include this header.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "message_schema/runtime.h"

namespace message_schema::generated {

template <typename T>
void* create() {
  return new T();
}

template <typename T>
void destroy(void* p) {
  delete static_cast<T*>(p);
}

template <typename T>
void* list_push(void* list) {
  return &static_cast<std::vector<T>*>(list)->emplace_back();
}

template <typename T>
void list_pop(void* list) {
  static_cast<std::vector<T>*>(list)->pop_back();
}

template <typename T>
std::size_t list_size(const void* list) {
  return static_cast<const std::vector<T>*>(list)->size();
}

template <typename T>
void* list_at(void* list, std::size_t i) {
  return &(*static_cast<std::vector<T>*>(list))[i];
}

}  // namespace message_schema::generated
