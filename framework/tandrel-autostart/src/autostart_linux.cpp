#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/utf8/utf8.h"
#include "tandrel/autostart/autostart.h"

namespace tandrel::autostart {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The desktop entry's quoting of one argument, then its escaping of the string value.
std::string quote_argument(std::string_view arg) {
  std::string q = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    if (c == '%') q += '%';
    q += c;
  }
  q += '"';
  std::string escaped;
  for (const char c : q) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// The string value's escapes undone (\s \n \t \r \\).
std::string unescape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char n = v[++i];
    out += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
  }
  return out;
}

std::expected<std::string, std::error_code> program_path() {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (static_cast<std::size_t>(n) >= buffer.size() - 1)
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::error_code write_atomically(const std::filesystem::path& target, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return ec;
  std::filesystem::path partial = target;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << content;
    out.flush();
    if (!out) return std::make_error_code(std::errc::io_error);
  }
  std::filesystem::rename(partial, target, ec);
  return ec;
}

}  // namespace

std::filesystem::path entry_path(const AutostartConfig& config) {
  const std::string& id = config.id;
  // The id comes from the environment under a sandbox; it must name one file inside the folder.
  if (id.empty() || id.front() == '.' || id.find('/') != std::string::npos || id.find('\0') != std::string::npos) {
    return {};
  }
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return {};
  }
  return base / "autostart" / (id + ".desktop");
}

std::expected<AutostartStatus, std::error_code> set(const AutostartConfig& config, AutostartMode mode) {
  const auto path = entry_path(config);
  if (path.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (mode == AutostartMode::Disabled) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected(ec);
    return status(config);
  }
  auto program = program_path();
  if (!program) return std::unexpected(program.error());
  std::string exec = quote_argument(*program);
  if (mode == AutostartMode::EnabledHidden) exec += " " + quote_argument(config.hidden_argument);
  std::string name;
  for (const char c : config.name) name += c == '\n' ? ' ' : c;
  const std::string content =
      "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\nX-GNOME-Autostart-enabled=true\n";
  if (const auto ec = write_atomically(path, content)) return std::unexpected(ec);
  return status(config);
}

AutostartStatus status(const AutostartConfig& config) {
  const auto path = entry_path(config);
  if (path.empty()) return {};
  std::ifstream in(path);
  if (!in) return {};
  std::string line;
  bool in_entry = false;
  std::optional<std::string> exec;
  while (std::getline(in, line)) {
    const std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      in_entry = l == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(l.substr(0, eq));
    const std::string_view value = trim(l.substr(eq + 1));
    // The user's switch-off, in either of the desktops' forms.
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) return {};
    if (key == "Exec") exec = unescape_value(value);
  }
  if (!exec) return {};
  const std::string_view text = trim(*exec);
  if (text.empty()) return {};
  std::string_view rest;
  if (text.front() == '"') {
    // The program runs to the next unescaped quote.
    std::size_t i = 1;
    while (i < text.size() && !(text[i] == '"' && text[i - 1] != '\\')) ++i;
    rest = i < text.size() ? text.substr(i + 1) : std::string_view();
  } else {
    const auto space = text.find_first_of(" \t");
    rest = space == std::string_view::npos ? std::string_view() : text.substr(space);
  }
  AutostartStatus result{true, false};
  std::istringstream pieces{std::string(rest)};
  std::string piece;
  while (pieces >> piece) {
    while (!piece.empty() && piece.front() == '"') piece.erase(piece.begin());
    while (!piece.empty() && piece.back() == '"') piece.pop_back();
    if (piece == config.hidden_argument) result.start_hidden = true;
  }
  return result;
}

bool is_gnome() {
  const char* value = std::getenv("XDG_CURRENT_DESKTOP");
  if (value == nullptr || !platform::utf8::is_valid(value)) return false;
  std::string_view rest(value);
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view entry = trim(rest.substr(0, colon));
    if (entry.size() == 5) {
      std::string lower(entry);
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (lower == "gnome") return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace tandrel::autostart
