#include "velmora_test/dbus/bus.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace velmora_test::dbus {

namespace {

constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>@TYPE@</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

bool socket_answers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

CommandResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> full{"/usr/bin/env"};
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  CommandResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Bus::Bus(Kind kind) {
  const std::string socket = (dir_.path() / "bus").string();
  address_ = "unix:path=" + socket;
  std::string config = replace_all(kConfig, "@TYPE@", kind == Kind::Session ? "session" : "system");
  config = replace_all(config, "@SOCKET@", socket);
  const std::string config_path = dir_.write("bus.conf", config);
  auto daemon =
      servers::ChildProcess::start({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config_path},
                                   (dir_.path() / "dbus.log").string());
  if (!daemon) return;
  daemon_.emplace(std::move(*daemon));
  ready_ = wait_until([&] { return socket_answers(socket); });
}

bool Bus::has_owner(const std::string& name) const {
  const auto r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", {name});
  return r.ok() && r.output.find("true") != std::string::npos;
}

CommandResult Bus::call(const std::string& dest, const std::string& path, const std::string& method,
                        const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/gdbus", "call", "--address", address_, "--dest", dest,
                                "--object-path",  path,   "--method",  method};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

Mock::Mock(const Bus& bus, const std::string& template_name, const std::string& bus_name, bool system,
           const std::string& parameters)
    : bus_(bus), bus_name_(bus_name) {
  std::vector<std::string> argv{"/usr/bin/env",
                                (system ? "DBUS_SYSTEM_BUS_ADDRESS=" : "DBUS_SESSION_BUS_ADDRESS=") + bus.address(),
                                "/usr/bin/python3", "-m", "dbusmock"};
  if (system) argv.push_back("--system");
  argv.insert(argv.end(), {"--template", template_name});
  if (!parameters.empty()) argv.insert(argv.end(), {"--parameters", parameters});
  auto process = servers::ChildProcess::start(argv, (bus.dir() / (template_name + ".log")).string());
  if (!process) return;
  process_.emplace(std::move(*process));
  ready_ = wait_until([&] { return bus_.has_owner(bus_name_); });
}

std::string Mock::calls(const std::string& path) const {
  return bus_.call(bus_name_, path, "org.freedesktop.DBus.Mock.GetCalls").output;
}

bool Mock::emit(const std::string& path, const std::string& interface, const std::string& name,
                const std::string& signature, const std::string& args) const {
  return bus_.call(bus_name_, path, "org.freedesktop.DBus.Mock.EmitSignal", {interface, name, signature, args}).ok();
}

}  // namespace velmora_test::dbus
