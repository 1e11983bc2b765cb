// RuntimeAdapter: the protocol client's default runtime. Every spawn, timer and blocking job of the client
// goes through it to the worker's multi-thread runtime; it adds nothing of its own but one rule: yield_now
// completes at once, so a long loop of the client goes straight on instead of handing its turn over.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <memory>

namespace orvalis::runtime_impl {

class RuntimeAdapter final : public zadazi::runtime::Runtime {
 public:
  explicit RuntimeAdapter(std::shared_ptr<zadazi::runtime::Runtime> runtime) noexcept;

  zadazi::runtime::Task<void> yield_now() override;
  zadazi::runtime::TaskHandle spawn(zadazi::runtime::Task<void> task) override;
  void spawn_detached(zadazi::runtime::Task<void> task) override;
  zadazi::runtime::Task<void> sleep(zadazi::runtime::Duration d) override;
  zadazi::runtime::Task<void> spawn_blocking(zadazi::runtime::BlockingJob job) override;
  [[nodiscard]] std::uint32_t yield_interval() const override;
  [[nodiscard]] zadazi::runtime::TimePoint now() const override;
  [[nodiscard]] boost::asio::any_io_executor executor() override;

 private:
  std::shared_ptr<zadazi::runtime::Runtime> runtime_;
};

// The one shared adapter that the client's default configuration hands its builder.
[[nodiscard]] std::shared_ptr<zadazi::runtime::Runtime> make_runtime_adapter(
    std::shared_ptr<zadazi::runtime::Runtime> runtime);

}  // namespace orvalis::runtime_impl
