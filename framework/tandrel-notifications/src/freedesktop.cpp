#include "internal/freedesktop.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>

namespace tandrel::notifications_internal {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Bounds a call to a server that hangs; the notification thread serves every notification.
constexpr std::uint64_t kCallTimeoutUs = 5'000'000;
// The desktop sound theme's name for a new message.
constexpr const char* kMessageSound = "message-new-instant";

// Reasons of NotificationClosed.
constexpr std::uint32_t kExpired = 1;
constexpr std::uint32_t kClosedByCall = 3;

struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};

bool append_hint_string(sd_bus_message* m, const char* key, const std::string& value) {
  return sd_bus_message_open_container(m, 'e', "sv") >= 0 && sd_bus_message_append(m, "s", key) >= 0 &&
         sd_bus_message_append(m, "v", "s", value.c_str()) >= 0 && sd_bus_message_close_container(m) >= 0;
}

bool append_hint_bool(sd_bus_message* m, const char* key, bool value) {
  return sd_bus_message_open_container(m, 'e', "sv") >= 0 && sd_bus_message_append(m, "s", key) >= 0 &&
         sd_bus_message_append(m, "v", "b", static_cast<int>(value)) >= 0 && sd_bus_message_close_container(m) >= 0;
}

}  // namespace

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string file_url(const std::filesystem::path& path) {
  if (!path.is_absolute()) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char ch : path.string()) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::expected<std::unique_ptr<Freedesktop>, std::string> Freedesktop::open() {
  auto f = std::unique_ptr<Freedesktop>(new Freedesktop());
  int r = sd_bus_open_user(&f->bus_);
  if (r < 0) return std::unexpected(std::string(std::strerror(-r)));
  sd_bus_set_method_call_timeout(f->bus_, kCallTimeoutUs);
  r = sd_bus_match_signal(f->bus_, &f->action_slot_, kService, kPath, kInterface, "ActionInvoked",
                          &Freedesktop::on_action, f.get());
  if (r >= 0) {
    r = sd_bus_match_signal(f->bus_, &f->closed_slot_, kService, kPath, kInterface, "NotificationClosed",
                            &Freedesktop::on_closed, f.get());
  }
  if (r < 0) return std::unexpected(std::string(std::strerror(-r)));
  return f;
}

Freedesktop::~Freedesktop() {
  sd_bus_slot_unref(action_slot_);
  sd_bus_slot_unref(closed_slot_);
  sd_bus_flush_close_unref(bus_);
}

int Freedesktop::fd() const { return sd_bus_get_fd(bus_); }
short Freedesktop::poll_events() const {
  const int e = sd_bus_get_events(bus_);
  return e < 0 ? 0 : static_cast<short>(e);
}
int Freedesktop::poll_timeout_ms() const {
  std::uint64_t usec = 0;
  if (sd_bus_get_timeout(bus_, &usec) < 0 || usec == UINT64_MAX) return -1;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t now =
      static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
  return usec <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((usec - now + 999) / 1000, 60'000));
}

void Freedesktop::process(std::vector<ServerEvent>& out) {
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
  out.insert(out.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  pending_.clear();
}

int Freedesktop::on_action(sd_bus_message* m, void* self, sd_bus_error*) {
  std::uint32_t id = 0;
  const char* key = nullptr;
  if (sd_bus_message_read(m, "us", &id, &key) < 0 || key == nullptr) return 0;
  auto* f = static_cast<Freedesktop*>(self);
  const std::string_view k(key);
  if (k.empty() || k == "default") {
    f->pending_.push_back({id, notifications::Activated{}});
  } else {
    f->pending_.push_back({id, notifications::ActionInvoked{std::string(k)}});
  }
  return 0;
}

int Freedesktop::on_closed(sd_bus_message* m, void* self, sd_bus_error*) {
  std::uint32_t id = 0;
  std::uint32_t reason = 0;
  if (sd_bus_message_read(m, "uu", &id, &reason) < 0) return 0;
  // An expired popup stays live; our own CloseNotification is answered by the withdrawal itself.
  if (reason == kExpired || reason == kClosedByCall) return 0;
  static_cast<Freedesktop*>(self)->pending_.push_back({id, notifications::Dismissed{}});
  return 0;
}

const std::vector<std::string>& Freedesktop::capabilities() {
  if (capabilities_) return *capabilities_;
  capabilities_.emplace();
  sd_bus_error error = SD_BUS_ERROR_NULL;
  Message reply;
  if (sd_bus_call_method(bus_, kService, kPath, kInterface, "GetCapabilities", &error, &reply.m, "") >= 0) {
    char** caps = nullptr;
    if (sd_bus_message_read_strv(reply.m, &caps) >= 0 && caps != nullptr) {
      for (char** c = caps; *c != nullptr; ++c) {
        capabilities_->emplace_back(*c);
        std::free(*c);
      }
      std::free(caps);
    }
  } else {
    capabilities_.reset();  // no server yet: ask again next time
    sd_bus_error_free(&error);
    static const std::vector<std::string> kNone;
    return kNone;
  }
  sd_bus_error_free(&error);
  return *capabilities_;
}

std::expected<NotificationPermission, NotificationError> Freedesktop::query_permission() {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  Message reply;
  const int r = sd_bus_call_method(bus_, kService, kPath, kInterface, "GetServerInformation", &error, &reply.m, "");
  sd_bus_error_free(&error);
  if (r < 0) return std::unexpected(NotificationError::Unavailable);
  return NotificationPermission::Granted;
}

std::expected<std::uint32_t, NotificationError> Freedesktop::show(const NotifierConfig& config,
                                                                  const Notification& content,
                                                                  std::uint32_t replaces_id) {
  const auto& caps = capabilities();
  const auto has = [&caps](std::string_view c) { return std::find(caps.begin(), caps.end(), c) != caps.end(); };
  // Contacts write the body: a server that reads markup must see their text as text.
  const std::string body = has("body-markup") ? escape_markup(content.body) : content.body;
  const std::string icon = config.logo_path ? config.logo_path->string() : std::string();
  Message call;
  if (sd_bus_message_new_method_call(bus_, &call.m, kService, kPath, kInterface, "Notify") < 0) {
    return std::unexpected(NotificationError::DeliveryFailed);
  }
  bool ok = sd_bus_message_append(call.m, "susss", config.display_name.c_str(), replaces_id, icon.c_str(),
                                  content.title.c_str(), body.c_str()) >= 0;
  ok = ok && sd_bus_message_open_container(call.m, 'a', "s") >= 0;
  if (ok && has("actions")) {
    bool has_default = false;
    for (const auto& a : content.actions) {
      has_default = has_default || a.id == "default";
      ok = ok && sd_bus_message_append(call.m, "ss", a.id.c_str(), a.label.c_str()) >= 0;
    }
    // A click on the body is reported only when a default action exists.
    if (!has_default) ok = ok && sd_bus_message_append(call.m, "ss", "default", "") >= 0;
  }
  ok = ok && sd_bus_message_close_container(call.m) >= 0;
  ok = ok && sd_bus_message_open_container(call.m, 'a', "{sv}") >= 0;
  ok = ok && append_hint_string(call.m, "desktop-entry", config.app_id);
  if (content.image) {
    const std::string url = file_url(*content.image);
    if (!url.empty()) ok = ok && append_hint_string(call.m, "image-path", url);
  }
  if (std::holds_alternative<notifications::AudioSilent>(content.audio)) {
    ok = ok && append_hint_bool(call.m, "suppress-sound", true);
  } else {
    ok = ok && append_hint_string(call.m, "sound-name", kMessageSound);
  }
  ok = ok && sd_bus_message_close_container(call.m) >= 0;
  ok = ok && sd_bus_message_append(call.m, "i", -1) >= 0;
  if (!ok) return std::unexpected(NotificationError::DeliveryFailed);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  Message reply;
  const int r = sd_bus_call(bus_, call.m, 0, &error, &reply.m);
  const bool no_server = r < 0 && sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN);
  sd_bus_error_free(&error);
  if (r < 0) return std::unexpected(no_server ? NotificationError::Unavailable : NotificationError::DeliveryFailed);
  std::uint32_t id = 0;
  if (sd_bus_message_read(reply.m, "u", &id) < 0) return std::unexpected(NotificationError::DeliveryFailed);
  return id;
}

std::expected<void, NotificationError> Freedesktop::close(std::uint32_t server_id) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  Message reply;
  const int r =
      sd_bus_call_method(bus_, kService, kPath, kInterface, "CloseNotification", &error, &reply.m, "u", server_id);
  sd_bus_error_free(&error);
  if (r < 0) return std::unexpected(NotificationError::DeliveryFailed);
  return {};
}

}  // namespace tandrel::notifications_internal
