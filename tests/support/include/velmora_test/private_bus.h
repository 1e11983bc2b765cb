// Test helper: a private session bus with no services at all (no activation folders), made the process's
// session bus for as long as the object lives. Tests of "the service is absent" run their process on it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace velmora_test {

class EmptySessionBus {
 public:
  EmptySessionBus() {
    config_ = std::filesystem::temp_directory_path() / ("velmora-empty-bus-" + std::to_string(::getpid()) + ".conf");
    std::ofstream(config_) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string command =
        "dbus-daemon --config-file=" + config_.string() + " --fork --print-address=1 --print-pid=1 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return;
    char line[512];
    if (::fgets(line, sizeof line, out) != nullptr) address_ = trimmed(line);
    if (::fgets(line, sizeof line, out) != nullptr) pid_ = std::stoi(trimmed(line));
    ::pclose(out);
    if (const char* old = ::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
    if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~EmptySessionBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (previous_) ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    std::error_code ec;
    std::filesystem::remove(config_, ec);
  }
  EmptySessionBus(const EmptySessionBus&) = delete;
  EmptySessionBus& operator=(const EmptySessionBus&) = delete;

  [[nodiscard]] bool running() const { return !address_.empty() && pid_ > 0; }

 private:
  static std::string trimmed(const char* text) {
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::filesystem::path config_;
  std::string address_;
  int pid_ = 0;
  std::optional<std::string> previous_;
};

}  // namespace velmora_test
