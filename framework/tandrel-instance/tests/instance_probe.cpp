// A launch of a program that keeps one copy running: `instance_probe DIR REQUEST [SECONDS]`. The copy that
// becomes primary prints "primary", then one "got <request>" line per request it is handed, and exits
// after "quit" or SECONDS (default 20). A later launch prints what became of its request and exits 0,
// as the application does after every hand-off.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include "tandrel/instance/instance.h"

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const tandrel::instance::Config config{argv[1], "brellik:", std::chrono::milliseconds(3000)};
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;

  std::mutex mutex;
  std::condition_variable woken;
  std::deque<std::string> queue;
  auto handler = [&](std::string_view request) {
    if (request == "decline") return false;
    const std::lock_guard lock(mutex);
    queue.emplace_back(request);
    return true;
  };
  auto outcome = tandrel::instance::acquire(config, argv[2], handler, [&] { woken.notify_all(); });

  if (auto* primary = std::get_if<tandrel::instance::Primary>(&outcome)) {
    std::printf("primary%s\n", primary->lock ? "" : " unguarded");
    std::fflush(stdout);
    std::unique_lock lock(mutex);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      woken.wait_until(lock, until, [&] { return !queue.empty(); });
      while (!queue.empty()) {
        const std::string request = std::move(queue.front());
        queue.pop_front();
        std::printf("got %s\n", request.c_str());
        std::fflush(stdout);
        if (request == "quit") return 0;
      }
    }
    return 0;
  }
  if (auto* answered = std::get_if<tandrel::instance::Answered>(&outcome)) {
    std::printf("answered %s\n", answered->text.c_str());
  } else if (std::holds_alternative<tandrel::instance::Declined>(outcome)) {
    std::printf("declined\n");
  } else {
    std::printf("no answer\n");
  }
  return 0;
}
