// The vocabulary of the store contract: results, shared texts and byte buffers, and the asynchronous task
// every operation returns.
#pragma once

#include <zadazi/base/bytes.h>
#include <zadazi/runtime/runtime.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "orvalis/store/store_error.h"

namespace orvalis::store {

template <typename T>
using StoreResult = std::expected<T, StoreError>;

// Every operation: an asynchronous task that completes with the value or a StoreError. The task starts when
// awaited and borrows its arguments (and the store) until it completes.
template <typename T>
using StoreTask = zadazi::runtime::Task<StoreResult<T>>;

// Immutable, reference-counted text; copies share one buffer.
using SharedText = std::shared_ptr<const std::string>;
// Immutable, reference-counted bytes; copies share one buffer.
using Bytes = zadazi::base::Bytes;

[[nodiscard]] inline SharedText share_text(std::string_view text) { return std::make_shared<const std::string>(text); }

// Hashing of byte buffers by content, for maps keyed by MACs and ids.
struct BytesHash {
  [[nodiscard]] std::size_t operator()(const Bytes& b) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};

}  // namespace orvalis::store
