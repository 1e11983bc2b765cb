#include "zadazi/noise/framing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace zadazi::noise {

std::string FramingError::message() const { return fmt::format("Frame is too large (max: {}, got: {})", limit, got); }

namespace {

void put_u24(std::vector<uint8_t>& out, size_t n) {
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
}

}  // namespace

ConnectionHeader build_connection_header(std::optional<std::span<const uint8_t>> routing_info) {
  ConnectionHeader out;
  if (routing_info && routing_info->size() < kFrameSizeLimit) {
    out.bytes.reserve(routing_info->size() + 11);
    out.bytes.insert(out.bytes.end(), {0x45, 0x44, 0x00, 0x01});
    put_u24(out.bytes, routing_info->size());
    out.bytes.insert(out.bytes.end(), routing_info->begin(), routing_info->end());
    out.routing_info_used = true;
  }
  out.bytes.insert(out.bytes.end(), std::begin(kConnectionHeader), std::end(kConnectionHeader));
  return out;
}

std::expected<std::vector<uint8_t>, FramingError> encode_noise_frame(std::span<const uint8_t> payload,
                                                                     std::optional<std::span<const uint8_t>> header) {
  if (payload.size() >= kFrameSizeLimit) return std::unexpected(FramingError{kFrameSizeLimit, payload.size()});
  const size_t header_len = header ? header->size() : 0;
  std::vector<uint8_t> out;
  out.reserve(header_len + 3 + payload.size());
  if (header) out.insert(out.end(), header->begin(), header->end());
  put_u24(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

FrameBuffer::FrameBuffer() : storage_(std::make_shared<std::vector<uint8_t>>()) { storage_->reserve(kInitialCapacity); }

size_t FrameBuffer::size() const { return storage_ ? storage_->size() - head_ : 0; }

size_t FrameBuffer::capacity() const { return storage_ ? storage_->capacity() - head_ : 0; }

void FrameBuffer::make_unique_storage(size_t capacity) {
  auto fresh = std::make_shared<std::vector<uint8_t>>();
  fresh->reserve(capacity);
  if (storage_) fresh->insert(fresh->end(), storage_->begin() + static_cast<ptrdiff_t>(head_), storage_->end());
  storage_ = std::move(fresh);
  head_ = 0;
}

// Frames taken earlier may still share the storage; writing into it then would race with their
// readers, so a shared storage is replaced by a private copy of the unread bytes.
void FrameBuffer::reserve_more(size_t additional) {
  const size_t wanted = size() + additional;
  if (!storage_ || storage_.use_count() > 1 || head_ > 0) {
    make_unique_storage(wanted);
  } else if (storage_->capacity() < wanted) {
    storage_->reserve(wanted);
  }
}

void FrameBuffer::append(SharedBytes chunk) {
  const size_t k = chunk.size();
  if (size() == 0 && k >= kInitialCapacity && chunk.is_unique()) {
    size_t offset = 0;
    if (auto taken = std::move(chunk).try_take(offset)) {
      storage_ = std::move(*taken);
      head_ = offset;
      if (capacity() > kOversizedThreshold) oversized_ = true;
      return;
    }
  }
  if (k == 0) return;
  const bool writable = storage_ && storage_.use_count() == 1;
  const size_t spare = writable ? storage_->capacity() - storage_->size() : 0;
  if (spare < k) {
    reserve_more(std::max(k, kInitialCapacity));
    if (capacity() > kOversizedThreshold) oversized_ = true;
    if (storage_->capacity() - storage_->size() < k) reserve_more(k);
  }
  storage_->insert(storage_->end(), chunk.data(), chunk.data() + k);
}

void FrameBuffer::push(SharedBytes chunk) {
  if (size() == 0) {
    storage_.reset();
    head_ = 0;
    oversized_ = false;
    if (chunk.size() < kInitialCapacity) {
      if (!chunk.empty()) {
        auto exact = std::make_shared<std::vector<uint8_t>>();
        exact->reserve(chunk.size());
        exact->assign(chunk.data(), chunk.data() + chunk.size());
        storage_ = std::move(exact);
      }
      return;
    }
  }
  append(std::move(chunk));
}

std::optional<SharedBytes> read_noise_frame(FrameBuffer& buffer) {
  const size_t b = buffer.size();
  if (b < 3) return std::nullopt;
  const uint8_t* p = buffer.storage_->data() + buffer.head_;
  const size_t n = (size_t{p[0]} << 16) | (size_t{p[1]} << 8) | size_t{p[2]};
  if (b >= n + 3) {
    SharedBytes frame(buffer.storage_, buffer.head_ + 3, n);
    buffer.head_ += 3 + n;
    const size_t remaining = buffer.size();
    if ((buffer.capacity() > FrameBuffer::kOversizedThreshold || buffer.oversized_) &&
        remaining <= FrameBuffer::kInitialCapacity) {
      buffer.make_unique_storage(FrameBuffer::kInitialCapacity);
      buffer.oversized_ = false;
    }
    return frame;
  }
  const size_t need = std::min(n + 3 - b, FrameBuffer::kOversizedThreshold);
  const size_t spare = buffer.storage_->capacity() - buffer.storage_->size();
  if (spare < need) {
    buffer.reserve_more(std::max(need, FrameBuffer::kInitialCapacity));
    if (buffer.capacity() > FrameBuffer::kOversizedThreshold) buffer.oversized_ = true;
  }
  return std::nullopt;
}

}  // namespace zadazi::noise
