// The byte budget that a client's downloads (inbound) and uploads (outbound) share. A budget without shared
// state is unlimited; closing the state makes every later question about room fail as a cancelled
// download. A reservation holds bytes of one side and gives them back when it is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>

#include "orvalis/media/media_errors.h"
#include "zadazi/base/io_error.h"

namespace orvalis::client {

enum class BudgetSide : std::uint8_t { Inbound, Outbound };

struct MemoryBudgetState {
  std::mutex mutex;
  std::uint64_t used_inbound = 0;
  std::uint64_t used_outbound = 0;
  bool closed = false;
};

class BudgetReservation {
 public:
  BudgetReservation() = default;
  BudgetReservation(std::shared_ptr<MemoryBudgetState> state, BudgetSide side, std::uint64_t limit) noexcept
      : state_(std::move(state)), side_(side), limit_(limit) {}
  BudgetReservation(BudgetReservation&& other) noexcept;
  BudgetReservation& operator=(BudgetReservation&& other) noexcept;
  ~BudgetReservation();

  [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::uint64_t limit() const noexcept { return limit_; }

  // Resizes to as much as the budget allows, clamped to [minimum, maximum]; fails with the budget's limit
  // (and changes nothing) when not even `minimum` fits. A reservation already holding exactly `maximum`
  // (and at least `minimum`) is answered without taking the lock.
  [[nodiscard]] std::expected<std::uint64_t, media::MediaBufferError> reserve(std::uint64_t minimum,
                                                                              std::uint64_t maximum);

 private:
  void release() noexcept;

  std::shared_ptr<MemoryBudgetState> state_;
  BudgetSide side_ = BudgetSide::Inbound;
  std::uint64_t limit_ = ~std::uint64_t{0};
  std::uint64_t bytes_ = 0;
};

class MemoryBudget {
 public:
  // Unlimited, with no shared state.
  MemoryBudget() = default;
  // With shared state; limits apply only when `limited`.
  [[nodiscard]] static MemoryBudget make(bool limited, std::uint64_t inbound_limit, std::uint64_t outbound_limit);

  // The bytes still free on one side (the largest value when unlimited).
  [[nodiscard]] std::expected<std::uint64_t, zadazi::base::IoError> available(BudgetSide side) const;
  // An empty reservation of one side.
  [[nodiscard]] BudgetReservation reservation(BudgetSide side) const;
  // Every later `available` fails as cancelled.
  void close() const;

  [[nodiscard]] bool limited() const noexcept { return limited_; }
  [[nodiscard]] std::uint64_t limit(BudgetSide side) const noexcept {
    return side == BudgetSide::Inbound ? inbound_limit_ : outbound_limit_;
  }

 private:
  bool limited_ = false;
  std::uint64_t inbound_limit_ = 0;
  std::uint64_t outbound_limit_ = 0;
  std::shared_ptr<MemoryBudgetState> state_;
};

}  // namespace orvalis::client
