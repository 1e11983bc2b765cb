#include <pthread.h>
#include <zadazi/runtime/named_thread.h>

#include <array>
#include <cassert>
#include <utility>

namespace zadazi::runtime {

namespace {

// Linux keeps 16 bytes with the terminating zero.
constexpr std::size_t kOsNameLimit = 15;

thread_local std::string g_thread_name;

struct Start {
  std::string name;
  std::move_only_function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  g_thread_name = start->name;
  const std::string os_name = os_visible_name(start->name);
  pthread_setname_np(pthread_self(), os_name.c_str());
  auto body = std::move(start->body);
  start.reset();
  body();
  return nullptr;
}

}  // namespace

struct NamedThread::State {
  pthread_t thread{};
  std::string name;
  bool joinable = false;
};

std::string os_visible_name(std::string_view name) {
  if (name.size() <= kOsNameLimit) return std::string(name);
  std::size_t cut = kOsNameLimit;
  // Never split a UTF-8 sequence: back off over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

std::expected<NamedThread, RuntimeError> NamedThread::spawn(std::string name, std::move_only_function<void()> body,
                                                            std::size_t stack_size) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(RuntimeError::ThreadSpawnFailed);
  if (pthread_attr_setstacksize(&attr, stack_size) != 0) {
    pthread_attr_destroy(&attr);
    return std::unexpected(RuntimeError::ThreadSpawnFailed);
  }
  auto state = std::make_unique<State>();
  state->name = name;
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  const int rc = pthread_create(&state->thread, &attr, &thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(RuntimeError::ThreadSpawnFailed);
  start.release();  // the thread owns it now
  state->joinable = true;
  NamedThread t;
  t.state_ = std::move(state);
  return t;
}

NamedThread::NamedThread(NamedThread&& other) noexcept = default;

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    join();
    state_ = std::move(other.state_);
  }
  return *this;
}

NamedThread::~NamedThread() { join(); }

bool NamedThread::joinable() const noexcept { return state_ && state_->joinable; }

void NamedThread::join() {
  if (!joinable()) return;
  assert(!pthread_equal(state_->thread, pthread_self()) && "a thread cannot join itself");
  pthread_join(state_->thread, nullptr);
  state_->joinable = false;
}

const std::string& NamedThread::name() const noexcept {
  static const std::string kEmpty;
  return state_ ? state_->name : kEmpty;
}

const std::string& current_thread_name() noexcept { return g_thread_name; }

std::string os_thread_name() {
  std::array<char, 64> buf{};
  if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) return {};
  return std::string(buf.data());
}

}  // namespace zadazi::runtime
