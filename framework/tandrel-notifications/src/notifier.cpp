// The notification worker. Lock order: a cell's lock alone, or the channel's lock alone; never both.
#include "tandrel/notifications/notifier.h"

#include <fmt/core.h>
#include <platform/log/log.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "internal/freedesktop.h"
#include "tandrel/notifications/logo.h"

namespace tandrel::notifications {

namespace detail {

constexpr std::size_t kLimit = 64;
// Keys whose notifications ended, kept so that a later show with the same key replaces them on screen.
constexpr std::size_t kRememberedKeys = 256;
constexpr std::string_view kWorkerLog = "tandrel_notifications::worker";

enum class CellState : std::uint8_t { WithdrawRequested = 0, Released = 1, Live = 2 };

struct Channel {
  Channel() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Channel() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof(one));
  }
  const int wake_fd;
  std::atomic<std::size_t> permits{kLimit};
  std::mutex mutex;
  bool closed = false;
  struct Show;
  struct Permission;
  std::deque<std::variant<std::monostate, std::unique_ptr<Show>, std::unique_ptr<Permission>>> queue;
};

// One permit of the in-flight limit, given back with the object.
struct Permit {
  explicit Permit(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
  Permit(Permit&&) = default;
  ~Permit() {
    if (channel) channel->permits.fetch_add(1, std::memory_order_acq_rel);
  }
  std::shared_ptr<Channel> channel;
};

struct Cell {
  std::shared_mutex mutex;
  Notification content;
  std::uint64_t revision = 0;
  CellState state = CellState::Live;
  std::atomic<std::uint64_t> version{0};
  std::atomic<int> senders{0};
  std::shared_ptr<Channel> channel;

  // Under the write lock: the state changes and the worker looks again.
  void set_state(CellState to, bool only_if_live) {
    {
      std::unique_lock lock(mutex);
      if (!only_if_live || state == CellState::Live) state = to;
      version.fetch_add(1, std::memory_order_acq_rel);
    }
    channel->wake();
  }
};

// A sender of a cell; when the last one goes the cell is closed.
struct CellSender {
  explicit CellSender(std::shared_ptr<Cell> c) : cell(std::move(c)) { cell->senders.fetch_add(1); }
  CellSender(CellSender&& o) noexcept = default;
  CellSender& operator=(CellSender&& o) noexcept {
    CellSender gone(std::move(*this));
    cell = std::move(o.cell);
    return *this;
  }
  ~CellSender() {
    if (cell && cell->senders.fetch_sub(1) == 1) cell->channel->wake();
  }
  std::shared_ptr<Cell> cell;
};

struct Channel::Show {
  std::shared_ptr<Cell> cell;
  EventCallback callback;
  Permit permit;
};

struct Channel::Permission {
  explicit Permission(Permit p) : permit(std::move(p)) {}
  Permission(const Permission&) = delete;
  Permission& operator=(const Permission&) = delete;
  std::promise<std::expected<NotificationPermission, NotificationError>> reply;
  bool answered = false;
  Permit permit;
  ~Permission() {
    if (!answered) reply.set_value(std::unexpected(NotificationError::WorkerStopped));
  }
};

struct SenderToken {
  std::shared_ptr<Channel> channel;
  ~SenderToken() {
    if (!channel) return;
    {
      std::lock_guard lock(channel->mutex);
      channel->closed = true;
    }
    channel->wake();
  }
};

// Takes a permit and a queue slot without waiting.
std::expected<Permit, NotificationError> reserve(const std::shared_ptr<Channel>& channel) {
  std::size_t n = channel->permits.load(std::memory_order_acquire);
  do {
    if (n == 0) return std::unexpected(NotificationError::WorkerFull);
  } while (!channel->permits.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel));
  return Permit(channel);
}

template <typename R>
std::expected<void, NotificationError> enqueue(const std::shared_ptr<Channel>& channel, std::unique_ptr<R> request) {
  {
    std::lock_guard lock(channel->mutex);
    if (channel->closed) return std::unexpected(NotificationError::WorkerStopped);
    if (channel->queue.size() >= kLimit) return std::unexpected(NotificationError::WorkerFull);
    channel->queue.emplace_back(std::move(request));
  }
  channel->wake();
  return {};
}

std::string hex(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(v & 0xF)]);
    v >>= 4;
  }
  return out;
}

using notifications_internal::Freedesktop;
using notifications_internal::ServerEvent;

struct Task {
  Task(std::string k, std::shared_ptr<Cell> c, EventCallback cb, Permit p)
      : key(std::move(k)), cell(std::move(c)), callback(std::move(cb)), permit(std::move(p)) {}
  std::string key;
  std::shared_ptr<Cell> cell;  // a receiver: it does not keep the cell open
  EventCallback callback;
  Permit permit;
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
  bool started = false;
  std::uint64_t seen_version = 0;
  std::uint64_t shown_revision = 0;
  std::uint32_t server_id = 0;
  std::deque<NotificationEvent> events;
};

class Worker {
 public:
  Worker(NotifierConfig config, std::shared_ptr<Channel> channel)
      : config_(std::move(config)), channel_(std::move(channel)) {}

  void run() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    start_nanos_ =
        since_epoch.count() < 0
            ? 0
            : static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    if (auto bus = Freedesktop::open(); bus) {
      backend_ = std::move(*bus);
    } else {
      platform::log::warn(kWorkerLog, "no session bus for notifications: {}", bus.error());
    }
    for (;;) {
      const bool closed = take_requests();
      if (backend_) {
        std::vector<ServerEvent> events;
        backend_->process(events);
        for (auto& e : events) route(std::move(e));
      }
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (step(*it)) {
          *it->done = true;
          it = tasks_.erase(it);
        } else {
          ++it;
        }
      }
      if (closed && tasks_.empty()) return;
      wait();
    }
  }

 private:
  // Gives whether the channel is closed and empty.
  bool take_requests() {
    decltype(channel_->queue) queue;
    bool closed = false;
    {
      std::lock_guard lock(channel_->mutex);
      queue.swap(channel_->queue);
      closed = channel_->closed;
    }
    for (auto& request : queue) {
      std::erase_if(keys_, [](const auto& entry) { return *entry.second.done; });
      if (auto* show = std::get_if<std::unique_ptr<Channel::Show>>(&request)) {
        dispatch_show(std::move(**show));
      } else if (auto* permission = std::get_if<std::unique_ptr<Channel::Permission>>(&request)) {
        auto& p = **permission;
        p.reply.set_value(query_permission());
        p.answered = true;
      }
    }
    return closed;
  }

  void dispatch_show(Channel::Show show) {
    ++counter_;
    std::string key;
    {
      std::shared_lock lock(show.cell->mutex);
      key = show.cell->content.id ? *show.cell->content.id : hex(start_nanos_) + "-" + hex(counter_);
    }
    Task task(key, show.cell, std::move(show.callback), std::move(show.permit));
    auto found = keys_.find(key);
    if (found != keys_.end()) {
      found->second.cell.cell->set_state(CellState::Released, true);
      found->second = Entry{CellSender(show.cell), task.done};
    } else {
      keys_.emplace(key, Entry{CellSender(show.cell), task.done});
    }
    tasks_.push_back(std::move(task));
  }

  std::expected<NotificationPermission, NotificationError> query_permission() {
    if (!backend_) return std::unexpected(NotificationError::Unavailable);
    return backend_->query_permission();
  }

  void route(ServerEvent e) {
    for (auto& t : tasks_) {
      if (t.started && t.server_id == e.server_id) {
        t.events.push_back(std::move(e.event));
        return;
      }
    }
  }

  void remember(const std::string& key, std::uint32_t server_id) {
    if (server_ids_.insert_or_assign(key, server_id).second) order_.push_back(key);
    while (order_.size() > kRememberedKeys) {
      server_ids_.erase(order_.front());
      order_.pop_front();
    }
  }

  std::expected<std::uint32_t, NotificationError> show_content(const Notification& content, std::uint32_t replaces) {
    if (!backend_) return std::unexpected(NotificationError::Unavailable);
    return backend_->show(config_, content, replaces);
  }

  // Runs a task as far as it goes without waiting; gives true when it has ended.
  bool step(Task& t) {
    Cell& cell = *t.cell;
    if (!t.started) {
      Notification content;
      std::uint64_t revision = 0;
      CellState state{};
      {
        std::shared_lock lock(cell.mutex);
        content = cell.content;
        revision = cell.revision;
        state = cell.state;
        t.seen_version = cell.version.load();
      }
      if (state == CellState::WithdrawRequested) return end(t, Withdrawn{});
      const auto permission = query_permission();
      if (!permission) return end(t, Failed{permission.error()});
      if (*permission == NotificationPermission::Denied) return end(t, Failed{NotificationError::PermissionNotGranted});
      const auto known = server_ids_.find(t.key);
      const auto shown = show_content(content, known != server_ids_.end() ? known->second : 0);
      if (!shown) return end(t, Failed{shown.error()});
      t.started = true;
      t.server_id = *shown;
      t.shown_revision = revision;
      remember(t.key, t.server_id);
      t.callback(Shown{});
      if (const auto r = decide(t)) return *r;
    }
    for (;;) {
      if (cell.version.load() != t.seen_version) {
        if (const auto r = decide(t)) return *r;
        continue;
      }
      if (cell.senders.load() == 0) return true;
      if (!t.events.empty()) return end(t, std::move(t.events.front()));
      return false;
    }
  }

  // Looks at the cell once; an answer when the task ends.
  std::optional<bool> decide(Task& t) {
    Cell& cell = *t.cell;
    Notification content;
    std::uint64_t revision = 0;
    CellState state{};
    {
      std::shared_lock lock(cell.mutex);
      revision = cell.revision;
      state = cell.state;
      if (revision != t.shown_revision) content = cell.content;
      t.seen_version = cell.version.load();
    }
    if (state == CellState::WithdrawRequested) {
      server_ids_.erase(t.key);
      std::erase(order_, t.key);
      std::expected<void, NotificationError> closed = std::unexpected(NotificationError::Unavailable);
      if (backend_) closed = backend_->close(t.server_id);
      return end(t, closed ? NotificationEvent{Withdrawn{}} : NotificationEvent{Failed{closed.error()}});
    }
    if (revision != t.shown_revision) {
      const auto shown = show_content(content, t.server_id);
      if (!shown) return end(t, Failed{shown.error()});
      t.server_id = *shown;
      t.shown_revision = revision;
      remember(t.key, t.server_id);
    }
    if (state == CellState::Released) return true;
    return std::nullopt;
  }

  bool end(Task& t, const NotificationEvent& event) {
    t.callback(event);
    return true;
  }

  void wait() {
    pollfd fds[2] = {{channel_->wake_fd, POLLIN, 0}, {-1, 0, 0}};
    int timeout = -1;
    if (backend_) {
      fds[1] = {backend_->fd(), backend_->poll_events(), 0};
      timeout = backend_->poll_timeout_ms();
    }
    if (::poll(fds, backend_ ? 2 : 1, timeout) > 0 && (fds[0].revents & POLLIN) != 0) {
      std::uint64_t n = 0;
      [[maybe_unused]] const auto r = ::read(channel_->wake_fd, &n, sizeof(n));
    }
  }

  struct Entry {
    CellSender cell;
    std::shared_ptr<bool> done;
  };

  NotifierConfig config_;
  std::shared_ptr<Channel> channel_;
  std::unique_ptr<Freedesktop> backend_;
  unsigned __int128 start_nanos_ = 0;
  std::uint64_t counter_ = 0;
  std::unordered_map<std::string, Entry> keys_;
  std::unordered_map<std::string, std::uint32_t> server_ids_;
  std::deque<std::string> order_;
  std::list<Task> tasks_;
};

}  // namespace detail

NotificationHandle::NotificationHandle(std::shared_ptr<detail::Cell> cell) : cell_(std::move(cell)) {
  cell_->senders.fetch_add(1);
}
NotificationHandle::NotificationHandle(NotificationHandle&& o) noexcept : cell_(std::move(o.cell_)) {}
NotificationHandle& NotificationHandle::operator=(NotificationHandle&& o) noexcept {
  if (this != &o) {
    NotificationHandle gone(std::move(*this));
    cell_ = std::move(o.cell_);
  }
  return *this;
}
NotificationHandle::~NotificationHandle() {
  if (!cell_) return;
  cell_->set_state(detail::CellState::Released, true);
  if (cell_->senders.fetch_sub(1) == 1) cell_->channel->wake();
}

void NotificationHandle::withdraw() {
  if (cell_) cell_->set_state(detail::CellState::WithdrawRequested, true);
}

std::expected<NotificationHandle, NotificationError> Notifier::show(Notification notification,
                                                                    EventCallback callback) const {
  if (!notification.validate()) return std::unexpected(NotificationError::InvalidConfiguration);
  auto permit = detail::reserve(channel_);
  if (!permit) return std::unexpected(permit.error());
  auto cell = std::make_shared<detail::Cell>();
  cell->content = std::move(notification);
  cell->channel = channel_;
  NotificationHandle handle(cell);
  auto request =
      std::make_unique<detail::Channel::Show>(detail::Channel::Show{cell, std::move(callback), std::move(*permit)});
  if (auto sent = detail::enqueue(channel_, std::move(request)); !sent) {
    handle.cell_->senders.fetch_sub(1);
    handle.cell_.reset();
    return std::unexpected(sent.error());
  }
  return handle;
}

std::future<std::expected<NotificationPermission, NotificationError>> Notifier::permission() const {
  auto permit = detail::reserve(channel_);
  if (!permit) {
    std::promise<std::expected<NotificationPermission, NotificationError>> p;
    p.set_value(std::unexpected(permit.error()));
    return p.get_future();
  }
  auto request = std::make_unique<detail::Channel::Permission>(std::move(*permit));
  auto future = request->reply.get_future();
  if (auto sent = detail::enqueue(channel_, std::move(request)); !sent) {
    // The unsent request answered `WorkerStopped` as it went; a full queue says so instead.
    if (sent.error() == NotificationError::WorkerFull) {
      std::promise<std::expected<NotificationPermission, NotificationError>> p;
      p.set_value(std::unexpected(NotificationError::WorkerFull));
      return p.get_future();
    }
  }
  return future;
}

std::expected<Notifier, NotificationError> start(NotifierConfig config) {
  if (!valid_config(config)) return std::unexpected(NotificationError::InvalidConfiguration);
  if (config.logo_png && !logo::decode_logo(*config.logo_png)) {
    return std::unexpected(NotificationError::InvalidConfiguration);
  }
  auto channel = std::make_shared<detail::Channel>();
  if (channel->wake_fd < 0) return std::unexpected(NotificationError::WorkerStopped);
  try {
    std::thread([config = std::move(config), channel]() mutable {
      pthread_setname_np(pthread_self(), "tandrel-notifications");
      config.logo_path = logo::write_logo(config);
      detail::Worker(std::move(config), channel).run();
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(NotificationError::WorkerStopped);
  }
  Notifier n;
  n.channel_ = channel;
  n.sender_ = std::make_shared<detail::SenderToken>();
  n.sender_->channel = channel;
  return n;
}

}  // namespace tandrel::notifications
