#include "platform/gui/testing/xvfb.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform::gui::testing {

namespace {

// SDL and libglvnd load the X and GL driver libraries at run time and unload them on shutdown, before the
// leak checker runs; their frames would then show as unknown modules no suppression can name. Pinning them
// keeps the names.
void pin_display_libraries() {
  static const bool pinned = [] {
    for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "libX11.so.6",
                            "libXext.so.6", "libXi.so.6", "libXrandr.so.2", "libXcursor.so.1", "libXinerama.so.1",
                            "libXxf86vm.so.1", "libXss.so.1", "libxkbcommon.so.0"}) {
      dlopen(lib, RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL);
    }
    return true;
  }();
  (void)pinned;
}

}  // namespace

std::expected<std::unique_ptr<XvfbServer>, std::string> XvfbServer::start(int width, int height) {
  return start_screens({{width, height}}, false);
}

std::expected<std::unique_ptr<XvfbServer>, std::string> XvfbServer::start_screens(std::vector<XvfbScreen> screens,
                                                                                  bool xinerama) {
  pin_display_libraries();
  int fds[2];
  if (pipe(fds) != 0) return std::unexpected("pipe failed");
  std::string fd_arg = std::to_string(fds[1]);
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd_arg};
  for (std::size_t i = 0; i < screens.size(); ++i) {
    args.insert(args.end(), {"-screen", std::to_string(i),
                             std::to_string(screens[i].width) + "x" + std::to_string(screens[i].height) + "x24"});
  }
  if (xinerama) args.push_back("+xinerama");
  args.insert(args.end(), {"-nolisten", "tcp", "-noreset"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::unexpected("cannot fork for Xvfb");
  }
  if (pid == 0) {
    // The server must not outlive a test that crashes or is killed by a timeout.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    close(fds[0]);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);
  // Xvfb writes the display number it chose once it is ready for clients.
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  while (number.find('\n') == std::string::npos) {
    if (poll(&pfd, 1, 20000) <= 0) break;
    char buf[16];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, size_t(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return std::unexpected("Xvfb did not report a display");
  }
  number.pop_back();
  std::string display = ":" + number;
  setenv("DISPLAY", display.c_str(), 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("GALLIUM_DRIVER", "llvmpipe", 1);
  // A private display has no session bus; without this, D-Bus tries to autolaunch one through X and SDL
  // keeps the half-open connection's buffers until exit.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test-bus", 1);
  return std::unique_ptr<XvfbServer>(new XvfbServer(pid, display));
}

XvfbServer::~XvfbServer() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace platform::gui::testing
