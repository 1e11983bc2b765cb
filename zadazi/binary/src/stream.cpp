#include "zadazi/binary/stream.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal/reader.h"
#include "zadazi/base/try.h"

namespace zadazi::binary {

class Inflater {
 public:
  Inflater() {
    std::memset(&stream, 0, sizeof(stream));
    if (inflateInit2(&stream, 15) != Z_OK) std::abort();  // like running out of memory
  }
  ~Inflater() { inflateEnd(&stream); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream stream;
};

namespace {

// Trivial thread-locals stay usable while the guard below runs and after it, during thread exit.
thread_local Inflater* t_idle = nullptr;
thread_local bool t_destroyed = false;

struct PoolGuard {
  ~PoolGuard() {
    delete t_idle;
    t_idle = nullptr;
    t_destroyed = true;
  }
};
thread_local PoolGuard t_guard;

std::string status_text(int status) {
  switch (status) {
    case Z_MEM_ERROR:
      return "insufficient memory";
    case Z_DATA_ERROR:
      return "data error";
    case Z_STREAM_ERROR:
      return "stream error";
    case Z_NEED_DICT:
      return "need dictionary";
    default:
      return "stream error";
  }
}

bool is_failure(int status) { return status != Z_OK && status != Z_BUF_ERROR && status != Z_STREAM_END; }

IoError invalid(std::string text) { return IoError(base::IoErrorKind::InvalidData, std::move(text)); }
IoError over_limit(std::size_t limit) { return invalid(fmt::format("decompressed payload exceeds {} bytes", limit)); }

std::size_t sat_add(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }
std::size_t sat_mul(std::size_t a, std::size_t b) { return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b; }

// New free space: 9/8 of the remaining output estimated from the ratio so far, at least the current
// size (so the buffer doubles), at least 4096, at most what the limit still allows.
std::size_t growth(std::size_t current, std::size_t in_used, std::size_t in_total, std::size_t out_so_far,
                   std::size_t limit) {
  std::size_t estimate = 0;
  if (in_used != 0 && out_so_far != 0) {
    std::size_t remaining_in = in_total - in_used;
    estimate = sat_mul(remaining_in, out_so_far) / in_used;
    estimate = sat_add(estimate, estimate / 8);
  }
  std::size_t free = std::max({estimate, current, std::size_t{4096}});
  std::size_t allowed = sat_add(limit, 1) - std::min(current, sat_add(limit, 1));
  return std::min(free, allowed);
}

void give_back_raw(Inflater* i) noexcept {
  if (i == nullptr) return;
  if (t_destroyed || t_idle != nullptr) {
    delete i;
    return;
  }
  static_cast<void>(&t_guard);  // registers the guard on this thread, so the idle inflater is ended at exit
  t_idle = i;
}

}  // namespace

void InflaterDeleter::operator()(Inflater* inflater) const noexcept { give_back_raw(inflater); }

namespace zlib_pool {

PooledInflater take() {
  if (!t_destroyed && t_idle != nullptr) {
    Inflater* i = t_idle;
    t_idle = nullptr;
    inflateReset(&i->stream);
    return PooledInflater(i);
  }
  return PooledInflater(new Inflater());
}

void give_back(PooledInflater inflater) { give_back_raw(inflater.release()); }

std::size_t idle_count() noexcept { return t_idle != nullptr ? 1 : 0; }

}  // namespace zlib_pool

std::expected<std::vector<std::uint8_t>, IoError> inflate_all_pooled(std::span<const std::uint8_t> data,
                                                                     std::size_t limit) {
  PooledInflater inflater = zlib_pool::take();
  z_stream& z = inflater->stream;
  std::vector<std::uint8_t> out;
  std::size_t cap = std::min(sat_add(limit, 1), std::max(sat_mul(2, data.size()), std::size_t{4096}));
  out.resize(cap);
  std::size_t produced = 0;
  std::size_t used = 0;
  for (;;) {
    std::size_t in_left = data.size() - used;
    std::size_t out_left = out.size() - produced;
    z.next_in = const_cast<Bytef*>(data.data() + used);
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, UINT32_MAX));
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out_left, UINT32_MAX));
    uInt avail_in_before = z.avail_in, avail_out_before = z.avail_out;
    int status = inflate(&z, Z_FINISH);
    std::size_t took = avail_in_before - z.avail_in;
    std::size_t gave = avail_out_before - z.avail_out;
    used += took;
    produced += gave;
    if (is_failure(status)) return std::unexpected(invalid(status_text(status)));
    if (produced > limit) return std::unexpected(over_limit(limit));
    if (status == Z_STREAM_END) {
      out.resize(produced);
      return out;
    }
    if (status == Z_BUF_ERROR && took == 0 && gave == 0) {
      return std::unexpected(invalid("zlib stream truncated (no progress)"));
    }
    if (produced == out.size()) {
      if (out.size() >= sat_add(limit, 1)) return std::unexpected(over_limit(limit));
      out.resize(out.size() + growth(out.size(), used, data.size(), produced, limit));
    }
  }
}

std::expected<base::Bytes, BinaryError> unpack_frame(const base::Bytes& frame) {
  if (frame.empty()) return std::unexpected(BinaryError::empty_data());
  if ((frame[0] & 0x02) == 0) return frame.slice_from(1);
  auto inflated = inflate_all_pooled(frame.span().subspan(1), kFrameInflateLimit);
  if (!inflated) return std::unexpected(BinaryError::zlib(inflated.error().message()));
  return base::Bytes::from_vector(std::move(*inflated));
}

InflateReader::InflateReader(base::Bytes input, std::size_t initial_window, std::size_t growth_step,
                             std::size_t output_limit)
    : input_(std::move(input)),
      inflater_(zlib_pool::take()),
      growth_step_(std::max<std::size_t>(growth_step, 1)),
      limit_(output_limit) {
  resize_window(std::max<std::size_t>(initial_window, 1));
}

base::Bytes InflateReader::unread_handle() const noexcept {
  return base::Bytes::with_owner(storage_, window_ + start_, length_ - start_);
}

void InflateReader::resize_window(std::size_t capacity) {
  // Always a fresh buffer: earlier handles keep the old one alive and unchanged.
  auto fresh = std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
  std::size_t unread = length_ - start_;
  if (unread != 0) std::memcpy(fresh.get(), window_ + start_, unread);
  storage_ = std::move(fresh);
  window_ = storage_.get();
  capacity_ = capacity;
  start_ = 0;
  length_ = unread;
}

void InflateReader::compact() {
  if (start_ == 0) return;
  if (storage_.use_count() == 1) {
    std::memmove(window_, window_ + start_, length_ - start_);
    length_ -= start_;
    start_ = 0;
  } else {
    resize_window(capacity_);  // someone still borrows from this window: move to a copy instead
  }
}

std::expected<void, IoError> InflateReader::read() {
  compact();
  if (!inflater_) return std::unexpected(IoError(base::IoErrorKind::Other, "InflateReader used after pool return"));
  if (length_ == capacity_) {
    // At least the growth step, and at least double (up to the limit): a fixed step would copy the whole
    // window for every step and make one large node cost time quadratic in its size.
    std::size_t doubled = std::max(capacity_, std::min(sat_mul(capacity_, 2), sat_add(limit_, 1)));
    resize_window(std::max(sat_add(capacity_, growth_step_), doubled));
  }
  z_stream& z = inflater_->stream;
  std::size_t in_left = input_.size() - input_used_;
  z.next_in = const_cast<Bytef*>(input_.data() + input_used_);
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, UINT32_MAX));
  z.next_out = window_ + length_;
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(capacity_ - length_, UINT32_MAX));
  uInt in_before = z.avail_in, out_before = z.avail_out;
  int status = inflate(&z, Z_NO_FLUSH);
  std::size_t took = in_before - z.avail_in;
  std::size_t gave = out_before - z.avail_out;
  input_used_ += took;
  length_ += gave;
  total_in_ += took;
  total_out_ += gave;
  if (status == Z_STREAM_END) {
    finished_ = true;
    ended_ = true;
  } else if (is_failure(status)) {
    return std::unexpected(invalid(status_text(status)));
  }
  if (total_out_ > limit_) return std::unexpected(over_limit(limit_));
  if (gave == 0 && !finished_) {
    if (input_used_ == input_.size()) {
      finished_ = true;
    } else if (took == 0) {
      return std::unexpected(invalid("zlib stream stalled (no progress)"));
    }
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, IoError> InflateReader::read_to_end() {
  std::expected<std::vector<std::uint8_t>, IoError> result;
  for (;;) {
    if (finished_) {
      if (ended_) {
        auto u = unread();
        result = std::vector<std::uint8_t>(u.begin(), u.end());
      } else {
        result = std::unexpected(invalid("zlib stream truncated (no terminator)"));
      }
      break;
    }
    if (length_ == capacity_) {
      if (length_ > limit_) {
        result = std::unexpected(over_limit(limit_));
        break;
      }
      if (!inflater_) {
        result = std::unexpected(IoError(base::IoErrorKind::Other, "InflateReader used after pool return"));
        break;
      }
      compact();
      if (length_ == capacity_) {
        resize_window(length_ + growth(length_, input_used_, input_.size(), total_out_, limit_));
      }
    }
    if (auto r = read(); !r) {
      result = std::unexpected(std::move(r.error()));
      break;
    }
  }
  inflater_.reset();
  return result;
}

NodeStreamReader NodeStreamReader::over_bytes(base::Bytes node_bytes) {
  NodeStreamReader r;
  r.plain_ = std::move(node_bytes);
  return r;
}

NodeStreamReader NodeStreamReader::over_inflater(base::Bytes compressed) {
  NodeStreamReader r;
  r.inflate_ = std::make_unique<InflateReader>(std::move(compressed), 4096, 4096, kFrameInflateLimit);
  return r;
}

std::span<const std::uint8_t> NodeStreamReader::window() const noexcept {
  if (inflate_) return inflate_->unread();
  return plain_.span().subspan(plain_start_);
}

base::Bytes NodeStreamReader::window_handle() const noexcept {
  if (inflate_) return inflate_->unread_handle();
  return plain_.slice_from(plain_start_);
}

void NodeStreamReader::commit() noexcept {
  if (pending_ == 0) return;
  if (inflate_) {
    inflate_->consume(pending_);
  } else {
    plain_start_ = std::min(plain_.size(), plain_start_ + pending_);
  }
  consumed_ += pending_;
  pending_ = 0;
}

std::expected<bool, BinaryError> NodeStreamReader::fill(std::size_t current_length) {
  if (!inflate_) return false;
  std::size_t target = 2 * std::max<std::size_t>(current_length, 64);
  std::size_t before = inflate_->unread().size();
  while (inflate_->unread().size() < target && !inflate_->finished()) {
    if (auto r = inflate_->read(); !r) return std::unexpected(BinaryError::zlib(r.error().message()));
  }
  return inflate_->unread().size() > before;
}

template <class Step>
auto NodeStreamReader::with_fill(Step step)
    -> decltype(step(std::declval<std::span<const std::uint8_t>>(), std::declval<std::size_t&>())) {
  for (;;) {
    std::span<const std::uint8_t> w = window();
    std::size_t used = 0;
    auto r = step(w, used);
    if (r || r.error().kind() != BinaryError::Kind::UnexpectedEof) {
      if (r) pending_ = used;
      return r;
    }
    TRY_ASSIGN(grew, fill(w.size()));
    if (!grew) return r;
  }
}

std::expected<NodeStreamEvent, BinaryError> NodeStreamReader::next_event() {
  commit();
  if (!open_.empty()) {
    if (open_.back() == 0) return NodeStreamEvent{};
    --open_.back();
    if (open_.size() >= binary_internal::kMaxDepth) return std::unexpected(BinaryError::max_depth_exceeded());
  } else {
    if (started_) return NodeStreamEvent{};
    started_ = true;
  }
  TRY_ASSIGN(h, with_fill([](std::span<const std::uint8_t> w, std::size_t& used) {
               binary_internal::Cursor c{w, 0};
               auto r = binary_internal::read_node_header(c);
               used = c.pos;
               return r;
             }));
  open_.push_back(h.has_children ? h.child_count : 0);
  NodeStreamEvent e;
  e.kind = NodeStreamEvent::Kind::Start;
  e.backing = window_handle();
  e.node = std::move(h.node);
  e.has_children = h.has_children;
  e.child_count = h.child_count;
  return e;
}

std::expected<std::optional<DecodedNode>, BinaryError> NodeStreamReader::read_child_node() {
  commit();
  if (!open_.empty()) {
    if (open_.back() == 0) return std::optional<DecodedNode>();
    --open_.back();
  } else {
    if (started_) return std::optional<DecodedNode>();
    started_ = true;
  }
  std::size_t depth = open_.size();
  TRY_ASSIGN(n, with_fill([depth](std::span<const std::uint8_t> w, std::size_t& used) {
               binary_internal::Cursor c{w, 0};
               auto r = binary_internal::decode_node(c, depth);
               used = c.pos;
               return r;
             }));
  return std::optional<DecodedNode>(DecodedNode{window_handle(), std::move(n)});
}

std::expected<void, BinaryError> NodeStreamReader::skip_element() {
  commit();
  if (open_.empty()) return {};
  std::size_t depth = open_.size();
  while (open_.back() != 0) {
    --open_.back();
    auto r = with_fill([depth](std::span<const std::uint8_t> w, std::size_t& used) {
      binary_internal::Cursor c{w, 0};
      auto s = binary_internal::skip_node(c, depth);
      used = c.pos;
      return s;
    });
    if (!r) return r;
    commit();
  }
  open_.pop_back();
  return {};
}

std::expected<void, BinaryError> NodeStreamReader::finish() {
  while (!open_.empty()) {
    TRY(skip_element());
  }
  if (!started_) {
    started_ = true;
    auto r = with_fill([](std::span<const std::uint8_t> w, std::size_t& used) {
      binary_internal::Cursor c{w, 0};
      auto s = binary_internal::skip_node(c, 0);
      used = c.pos;
      return s;
    });
    if (!r) return r;
  }
  commit();
  if (!inflate_) {
    std::size_t left = plain_.size() - plain_start_;
    if (left != 0) return std::unexpected(BinaryError::leftover_data(left));
    return {};
  }
  while (inflate_->unread().empty() && !inflate_->finished()) {
    if (auto r = inflate_->read(); !r) return std::unexpected(BinaryError::zlib(r.error().message()));
  }
  if (!inflate_->unread().empty()) return std::unexpected(BinaryError::leftover_data(inflate_->unread().size()));
  if (!inflate_->ended()) return std::unexpected(BinaryError::zlib("zlib stream truncated"));
  return {};
}

std::expected<std::optional<std::vector<std::uint8_t>>, BinaryError> inflate_frame(NodeStreamReader reader) {
  if (!reader.inflate_ || reader.consumed_ != 0) return std::optional<std::vector<std::uint8_t>>();
  auto all = reader.inflate_->read_to_end();
  if (!all) return std::unexpected(BinaryError::zlib(all.error().message()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*all));
}

}  // namespace zadazi::binary
