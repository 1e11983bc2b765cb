#include "tandrel/thread/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tandrel::thread {
namespace {

thread_local std::string t_name;

// Linux keeps 15 bytes of a thread name; cut on a UTF-8 character boundary.
std::string system_name(const std::string& name) {
  std::size_t cut = std::min<std::size_t>(name.size(), 15);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

struct Start {
  std::string name;
  std::move_only_function<void()> body;
};

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  t_name = std::move(start->name);
  pthread_setname_np(pthread_self(), system_name(t_name).c_str());
  auto body = std::move(start->body);
  start.reset();
  body();
  return nullptr;
}

// The name every thread inherits until someone renames it: the program's, as the system cut it at exec.
std::string process_name() { return system_name(program_invocation_short_name); }

}  // namespace

std::expected<void, std::error_code> spawn_detached(std::string name, std::move_only_function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_t id{};
  const int rc = pthread_create(&id, &attr, &run, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  start.release();  // the thread owns it now
  return {};
}

std::string current_label() {
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
  if (!t_name.empty()) return t_name;
  std::array<char, 32> buf{};
  if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) return "unnamed";
  std::string os(buf.data());
  // A thread that was never named still carries the name of the process that started it.
  if (os.empty() || os == process_name()) return "unnamed";
  return os;
}

}  // namespace tandrel::thread
