#include "internal/memory_budget.h"

#include <algorithm>
#include <limits>

namespace orvalis::client {

namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

std::uint64_t& used_of(MemoryBudgetState& state, BudgetSide side) noexcept {
  return side == BudgetSide::Inbound ? state.used_inbound : state.used_outbound;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > kUnlimited - b ? kUnlimited : a + b;
}

}  // namespace

BudgetReservation::BudgetReservation(BudgetReservation&& other) noexcept
    : state_(std::move(other.state_)), side_(other.side_), limit_(other.limit_), bytes_(other.bytes_) {
  other.bytes_ = 0;
}

BudgetReservation& BudgetReservation::operator=(BudgetReservation&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    side_ = other.side_;
    limit_ = other.limit_;
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

BudgetReservation::~BudgetReservation() { release(); }

void BudgetReservation::release() noexcept {
  if (!state_ || bytes_ == 0) return;
  std::lock_guard lock(state_->mutex);
  std::uint64_t& used = used_of(*state_, side_);
  used -= std::min(used, bytes_);
  bytes_ = 0;
}

std::expected<std::uint64_t, media::MediaBufferError> BudgetReservation::reserve(std::uint64_t minimum,
                                                                                 std::uint64_t maximum) {
  if (bytes_ >= minimum && bytes_ == maximum) return bytes_;
  const std::uint64_t upper = std::max(minimum, maximum);
  if (!state_) {
    bytes_ = upper;
    return bytes_;
  }
  std::lock_guard lock(state_->mutex);
  std::uint64_t& used = used_of(*state_, side_);
  // What this reservation could hold: its own bytes and whatever the others leave free.
  const std::uint64_t others = used - std::min(used, bytes_);
  const std::uint64_t reachable = limit_ > others ? limit_ - others : 0;
  if (reachable < minimum) return std::unexpected(media::MediaBufferError::memory_budget_exceeded(limit_));
  const std::uint64_t size = std::clamp(reachable, minimum, upper);
  used = saturating_add(others, size);
  bytes_ = size;
  return bytes_;
}

MemoryBudget MemoryBudget::make(bool limited, std::uint64_t inbound_limit, std::uint64_t outbound_limit) {
  MemoryBudget budget;
  budget.limited_ = limited;
  budget.inbound_limit_ = inbound_limit;
  budget.outbound_limit_ = outbound_limit;
  budget.state_ = std::make_shared<MemoryBudgetState>();
  return budget;
}

std::expected<std::uint64_t, zadazi::base::IoError> MemoryBudget::available(BudgetSide side) const {
  if (!state_) return kUnlimited;
  std::lock_guard lock(state_->mutex);
  if (state_->closed) {
    return std::unexpected(
        media::packed(media::BudgetPolicyCause{media::MediaBufferError::of(media::MediaBufferError::Kind::Cancelled)}));
  }
  if (!limited_) return kUnlimited;
  const std::uint64_t used = used_of(*state_, side);
  const std::uint64_t cap = limit(side);
  return cap > used ? cap - used : 0;
}

BudgetReservation MemoryBudget::reservation(BudgetSide side) const {
  return BudgetReservation(state_, side, limited_ ? limit(side) : kUnlimited);
}

void MemoryBudget::close() const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
}

}  // namespace orvalis::client
