#include "platform/os/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform::os {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

Window make_window(Display* d) { return XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0); }

// Waits for an event of `type` on the window, up to the deadline.
bool wait_for(Display* d, Window w, int type, XEvent& out, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    while (XPending(d) > 0) {
      XNextEvent(d, &out);
      if (out.type == type && out.xany.window == w) return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

}  // namespace

struct X11Clipboard::State {
  DisplayPtr reader;
  Window reader_window = 0;
  DisplayPtr server;
  Window server_window = 0;
  Atom clipboard = 0, targets = 0, incr = 0, property = 0;
  std::mutex mutex;  // guards forms and the two take fields
  std::condition_variable taken;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> forms;
  std::uint64_t take_requests = 0;  // offers waiting for the thread to take the clipboard
  std::uint64_t takes_done = 0;
  int wake_pipe[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::thread thread;

  void serve();
  void answer(const XSelectionRequestEvent& request);
};

std::expected<std::unique_ptr<X11Clipboard>, std::string> X11Clipboard::open() {
  auto state = std::make_unique<State>();
  state->reader.reset(XOpenDisplay(nullptr));
  state->server.reset(XOpenDisplay(nullptr));
  if (!state->reader || !state->server) return std::unexpected(std::string("cannot open the X display"));
  state->reader_window = make_window(state->reader.get());
  state->server_window = make_window(state->server.get());
  Display* r = state->reader.get();
  state->clipboard = XInternAtom(r, "CLIPBOARD", False);
  state->targets = XInternAtom(r, "TARGETS", False);
  state->incr = XInternAtom(r, "INCR", False);
  state->property = XInternAtom(r, "VELMORA_CLIPBOARD", False);
  XFlush(r);
  XFlush(state->server.get());
  if (::pipe(state->wake_pipe) != 0) return std::unexpected(std::string("cannot make the clipboard thread's pipe"));
  State* raw = state.get();
  try {
    state->thread = std::thread([raw] {
      pthread_setname_np(pthread_self(), "x11-clipboard");
      raw->serve();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the clipboard thread: ") + e.what());
  }
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(state)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11Clipboard::~X11Clipboard() {
  state_->stopping = true;
  const char byte = 0;
  (void)!::write(state_->wake_pipe[1], &byte, 1);
  state_->thread.join();
  ::close(state_->wake_pipe[0]);
  ::close(state_->wake_pipe[1]);
}

void X11Clipboard::State::serve() {
  Display* d = server.get();
  while (!stopping) {
    // Only this thread touches its connection: offers ask it to take the clipboard.
    {
      std::lock_guard lock(mutex);
      if (takes_done != take_requests) {
        XSetSelectionOwner(d, clipboard, server_window, CurrentTime);
        // A round trip, not a flush: the offer then asks the owner on another connection, and the server
        // may read that one first.
        XSync(d, False);
        takes_done = take_requests;
        taken.notify_all();
      }
    }
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == SelectionRequest) {
        answer(e.xselectionrequest);
      } else if (e.type == SelectionClear) {
        std::lock_guard lock(mutex);
        forms.clear();
      }
    }
    pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    ::poll(p, 2, -1);
    if (p[1].revents & POLLIN) {
      char buf[16];
      (void)!::read(wake_pipe[0], buf, sizeof buf);
    }
  }
}

void X11Clipboard::State::answer(const XSelectionRequestEvent& request) {
  Display* d = server.get();
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = d;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  // Old clients name no property: the target's name is the property then.
  const Atom property = request.property == None ? request.target : request.property;
  const Atom targets_atom = XInternAtom(d, "TARGETS", False);
  std::lock_guard lock(mutex);
  if (request.target == targets_atom) {
    std::vector<Atom> atoms{targets_atom};
    for (const auto& f : forms) atoms.push_back(XInternAtom(d, f.first.c_str(), False));
    XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    reply.property = property;
  } else {
    char* name = XGetAtomName(d, request.target);
    const std::string wanted = name ? name : "";
    if (name) XFree(name);
    const std::size_t limit =
        static_cast<std::size_t>(XExtendedMaxRequestSize(d) ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d)) * 4 - 64;
    for (const auto& f : forms) {
      if (f.first != wanted || f.second.size() > limit) continue;
      XChangeProperty(d, request.requestor, property, request.target, 8, PropModeReplace, f.second.data(),
                      static_cast<int>(f.second.size()));
      reply.property = property;
      break;
    }
  }
  XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(d);
}

std::expected<std::vector<std::uint8_t>, std::string> X11Clipboard::read(std::string_view target,
                                                                         std::chrono::milliseconds timeout) {
  Display* d = state_->reader.get();
  const Window w = state_->reader_window;
  if (XGetSelectionOwner(d, state_->clipboard) == None) return std::unexpected(std::string("the clipboard is empty"));
  const Atom target_atom = XInternAtom(d, std::string(target).c_str(), False);
  XDeleteProperty(d, w, state_->property);
  XConvertSelection(d, state_->clipboard, target_atom, state_->property, w, CurrentTime);
  XFlush(d);
  XEvent e;
  if (!wait_for(d, w, SelectionNotify, e, std::chrono::steady_clock::now() + timeout))
    return std::unexpected(std::string("the clipboard's owner did not answer"));
  if (e.xselection.property == None) return std::unexpected("the clipboard offers no " + std::string(target));
  std::vector<std::uint8_t> out;
  long offset = 0;
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, state_->property, offset, 1 << 20, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success) {
      return std::unexpected(std::string("could not read the clipboard's data"));
    }
    if (type == state_->incr) {
      if (data) XFree(data);
      XDeleteProperty(d, w, state_->property);
      return std::unexpected(std::string("the clipboard offered its data in pieces, which is not read"));
    }
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    if (data) {
      out.insert(out.end(), data, data + count * unit);
      XFree(data);
    }
    if (after == 0) break;
    offset += static_cast<long>(count * (format == 32 ? 1 : unit) / (format == 32 ? 1 : 4));
  }
  XDeleteProperty(d, w, state_->property);
  XFlush(d);
  return out;
}

std::expected<std::vector<std::string>, std::string> X11Clipboard::targets(std::chrono::milliseconds timeout) {
  auto raw = read("TARGETS", timeout);
  if (!raw) return std::unexpected(raw.error());
  Display* d = state_->reader.get();
  std::vector<std::string> names;
  const std::size_t n = raw->size() / sizeof(long);
  for (std::size_t i = 0; i < n; ++i) {
    long atom = 0;
    std::memcpy(&atom, raw->data() + i * sizeof(long), sizeof(long));
    char* name = XGetAtomName(d, static_cast<Atom>(atom));
    if (name) {
      names.emplace_back(name);
      XFree(name);
    }
  }
  return names;
}

std::expected<void, std::string> X11Clipboard::offer(
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> forms) {
  std::uint64_t request = 0;
  {
    std::lock_guard lock(state_->mutex);
    state_->forms = std::move(forms);
    request = ++state_->take_requests;
  }
  const char byte = 0;
  (void)!::write(state_->wake_pipe[1], &byte, 1);
  {
    std::unique_lock lock(state_->mutex);
    state_->taken.wait(lock, [&] { return state_->takes_done >= request; });
  }
  if (XGetSelectionOwner(state_->reader.get(), state_->clipboard) != state_->server_window)
    return std::unexpected(std::string("could not take the clipboard"));
  return {};
}

}  // namespace platform::os
