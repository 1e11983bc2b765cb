#include "zadazi/noise/framing.h"

#include <fmt/format.h>
#include <platform/log/log.h>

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

FrameBuffer::FrameBuffer() : unread_(kInitialCapacity) {}

size_t FrameBuffer::size() const { return unread_.size(); }

size_t FrameBuffer::capacity() const { return unread_.capacity(); }

void FrameBuffer::note_capacity() {
  if (capacity() > kOversizedThreshold) oversized_ = true;
}

// The unread bytes and the frames already taken never overlap, so the spare capacity stays writable
// while frames still share the storage; only a lack of room moves the unread bytes.
void FrameBuffer::reserve_more(size_t additional) {
  const size_t wanted = size() + additional;
  if (capacity() < wanted) unread_.reallocate(wanted);
}

void FrameBuffer::append(base::Bytes chunk) {
  const size_t k = chunk.size();
  if (size() == 0 && k >= kInitialCapacity) {
    if (auto taken = std::move(chunk).try_into_mut()) {
      unread_ = std::move(*taken);
      note_capacity();
      return;
    }
  }
  if (k == 0) return;
  if (capacity() - size() < k) {
    reserve_more(std::max(k, kInitialCapacity));
    note_capacity();
  }
  unread_.append(chunk.span());
}

void FrameBuffer::push(base::Bytes chunk) {
  if (size() == 0) {
    unread_.release();
    oversized_ = false;
    if (chunk.size() < kInitialCapacity) {
      if (!chunk.empty()) {
        unread_.reallocate(chunk.size());
        unread_.append(chunk.span());
      }
      return;
    }
  }
  append(std::move(chunk));
}

std::optional<base::Bytes> read_noise_frame(FrameBuffer& buffer) {
  auto frame = read_noise_frame_mut(buffer);
  if (!frame) return std::nullopt;
  return frame->freeze();
}

std::optional<base::BytesMut> read_noise_frame_mut(FrameBuffer& buffer) {
  const size_t b = buffer.size();
  if (b < 3) return std::nullopt;
  const uint8_t* p = buffer.unread_.data();
  const size_t n = (size_t{p[0]} << 16) | (size_t{p[1]} << 8) | size_t{p[2]};
  if (b >= n + 3) {
    buffer.unread_.advance(3);
    base::BytesMut frame = buffer.unread_.split_to_mut(n);
    platform::log::trace("zadazi_noise::framing", "<-- Decoded frame: {} bytes", n);
    const size_t remaining = buffer.size();
    if ((buffer.capacity() > FrameBuffer::kOversizedThreshold || buffer.oversized_) &&
        remaining <= FrameBuffer::kInitialCapacity) {
      buffer.unread_.reallocate(FrameBuffer::kInitialCapacity);
      buffer.oversized_ = false;
    }
    return frame;
  }
  const size_t need = std::min(n + 3 - b, FrameBuffer::kOversizedThreshold);
  if (buffer.capacity() - b < need) {
    buffer.reserve_more(std::max(need, FrameBuffer::kInitialCapacity));
    buffer.note_capacity();
  }
  return std::nullopt;
}

}  // namespace zadazi::noise
