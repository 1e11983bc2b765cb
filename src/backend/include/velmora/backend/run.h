// The backend thread's one future: it waits for the start signal from the backend's handle and only then
// runs the worker. A handle dropped before sending ends the run at once and releases the start parameters
// (among them a command sender, so the worker's command channel closes when it was the last).
#pragma once

#include <utility>

#include "zadazi/runtime/oneshot.h"
#include "zadazi/runtime/runtime.h"

namespace velmora::backend {

// The start signal carries no value.
struct StartSignal {};

// `run_worker` takes the parameters and answers the worker's main future.
template <typename Params, typename RunWorker>
zadazi::runtime::Task<void> run(Params params, zadazi::runtime::OneshotReceiver<StartSignal> start,
                                RunWorker run_worker) {
  auto signal = co_await start.receive();
  if (!signal) {
    // Released here rather than when the frame goes, so the channel closes before the thread ends.
    { Params released = std::move(params); }
    co_return;
  }
  co_await run_worker(std::move(params));
}

}  // namespace velmora::backend
