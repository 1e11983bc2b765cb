// The registry of Signal session establishments in flight, one per client: each device (by its Signal
// address text) is worked on by one caller at a time, and every other caller that wants it waits for that
// caller's outcome. A claim owns the entries it created until it resolves them: completed as successful,
// or released unsuccessful when the claim is dropped (also when the caller's task is cancelled), so a
// waiter never waits on an owner that is gone. Waiters keep their own references to the entry, so they can
// read the outcome after it left the registry.
//
// The registry's mutex is held only inside claim, complete and release, never across a wait.
#pragma once

#include <zadazi/runtime/cancel_token.h>
#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvalis::runtime_impl {

class SessionInflight : public std::enable_shared_from_this<SessionInflight> {
 public:
  // Set to 1 only by its owner, on success, before `done` is cancelled.
  struct Entry {
    std::atomic<std::uint8_t> succeeded{0};
    zadazi::runtime::CancelToken done;
  };
  // A device held by another caller (or by this caller for an earlier duplicate).
  struct Waiting {
    std::size_t position = 0;  // in the claimed list
    std::shared_ptr<const Entry> entry;
  };

  class Claim {
   public:
    Claim(Claim&&) noexcept = default;
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }

    // Positions (in the claimed list) this caller must establish, in list order.
    [[nodiscard]] const std::vector<std::size_t>& owned() const noexcept { return owned_; }
    [[nodiscard]] std::vector<Waiting>& waiting() noexcept { return waiting_; }
    // Resolves the owned positions given as successful; positions not owned, or resolved already, are skipped.
    void complete(std::span<const std::size_t> positions);
    // Resolves every owned position not yet resolved as unsuccessful.
    void release();

   private:
    friend class SessionInflight;
    struct Held {
      std::size_t position = 0;
      std::string key;
      std::shared_ptr<Entry> entry;  // null once resolved
    };
    explicit Claim(std::shared_ptr<SessionInflight> registry) : registry_(std::move(registry)) {}
    void resolve(std::span<Held*> held, bool success);

    std::shared_ptr<SessionInflight> registry_;
    std::vector<std::size_t> owned_;
    std::vector<Waiting> waiting_;
    std::vector<Held> held_;
  };

  // One key per device, in the caller's order; duplicates allowed (the later ones wait).
  [[nodiscard]] Claim claim(std::span<const std::string> keys);
  // Waits for each entry in order; the positions whose owner did not succeed.
  [[nodiscard]] static zadazi::runtime::Task<std::vector<std::size_t>> wait(std::vector<Waiting> waiting);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

// The outcomes of session establishment, only ever incremented.
struct SessionEstablishmentCounters {
  std::atomic<std::uint64_t> prekeys_missing{0};        // a fetch returned neither a bundle nor a rejection
  std::atomic<std::uint64_t> establish_failures{0};     // a bundle did not become a session
  std::atomic<std::uint64_t> prekey_rejections{0};      // rejections, and devices of a fetch refused with 406
  std::atomic<std::uint64_t> prekey_fetch_failures{0};  // devices of a fetch that failed otherwise
};

}  // namespace orvalis::runtime_impl
