// Checks texts typed in the chat-list search against the stored chat-lock hash on a thread of its own
// ("chat-lock-check"): the key derivation takes far longer than a frame. The window asks with the text and
// the hash in force; a text already answered for that hash is answered at once, any other is queued (only
// the newest waiting text is kept, so a typed code is derived once however many keys led to it) and reads
// as "not the code" until its answer arrives, when the waker is called.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace velmora::app {

class ChatLockCheck {
 public:
  // `verify` runs on the check thread: (stored hash, text) -> is the code.
  using Verify = std::function<bool(const std::string& hash, const std::string& text)>;

  ChatLockCheck(Verify verify, std::function<void()> wake);
  ~ChatLockCheck();
  ChatLockCheck(const ChatLockCheck&) = delete;
  ChatLockCheck& operator=(const ChatLockCheck&) = delete;

  // The answer for (text, hash) when known; otherwise queues the check and answers false. Without a hash no
  // text is the code.
  [[nodiscard]] bool is_code(std::string_view text, const std::optional<std::string>& hash);
  // Forgets every answer and the waiting check.
  void clear();
  // Derivations run so far (for tests: each entered code once).
  [[nodiscard]] std::size_t derivations() const;
  // Waits until no check is waiting or running (tests and benchmarks only).
  void wait_idle();

 private:
  struct Key {
    std::string text;
    std::string hash;
    friend bool operator==(const Key&, const Key&) = default;
  };
  void run();

  Verify verify_;
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Key> waiting_;
  std::optional<Key> running_;
  std::optional<std::pair<Key, bool>> answer_;  // the last answered check
  std::size_t derivations_ = 0;
  std::uint64_t generation_ = 0;  // bumped by clear(); a running check of an older one is not kept
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velmora::app
