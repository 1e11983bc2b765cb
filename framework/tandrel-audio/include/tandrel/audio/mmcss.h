// The audio threads' scheduling: each stream thread asks the desktop's real-time broker (rtkit) for
// real-time priority on its first callback, once, and drops it again when the thread ends. A refusal is
// logged at debug level and the thread runs at normal priority.
#pragma once

namespace tandrel::audio::mmcss {

void join() noexcept;

// How many times this process asked the broker; for tests.
[[nodiscard]] unsigned join_attempts() noexcept;

}  // namespace tandrel::audio::mmcss
