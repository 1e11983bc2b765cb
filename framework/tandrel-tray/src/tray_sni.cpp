// The tray as a StatusNotifierItem: the item object (icon, tooltip, Activate) and its menu object
// (com.canonical.dbusmenu) are served by the tray thread on its own session bus connection, and the item is
// registered with the desktop's StatusNotifierWatcher, which hands it to the panel.
#include <fmt/core.h>
#include <platform/log/log.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "tandrel/tray/tray.h"

namespace tandrel::tray {

namespace {

constexpr std::string_view kTrayLog = "tandrel_tray";
constexpr std::string_view kNativeLog = "tandrel_tray::native";
constexpr std::uint32_t kIconSize = 32;
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr auto kStartLimit = std::chrono::seconds(5);

std::atomic<unsigned> g_items{0};

}  // namespace

std::vector<std::uint8_t> icon_bytes(const TrayIconImage& icon, std::uint32_t size) {
  if (icon.tint == 0) return icon.render != nullptr ? icon.render(size) : std::vector<std::uint8_t>{};
  IconRenderer shape = icon.silhouette != nullptr ? icon.silhouette : icon.render;
  std::vector<std::uint8_t> bytes = shape != nullptr ? shape(size) : std::vector<std::uint8_t>{};
  const std::uint8_t level = icon.tint == 1 ? 255 : 0;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) bytes[i] = bytes[i + 1] = bytes[i + 2] = level;
  return bytes;
}

struct Tray::Shared {
  Shared() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void poke() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof(one));
  }
  const int wake_fd;
  std::mutex mutex;
  std::deque<TrayCommand> commands;
  std::deque<TrayEvent> events;
  bool quit = false;
  bool thread_alive = true;
  bool handle_alive = true;
  std::function<void()> wake;
  std::string service;

  void post_event(TrayEvent e) {
    {
      std::lock_guard lock(mutex);
      if (!handle_alive) return;
      events.push_back(e);
    }
    if (wake) wake();
  }
};

namespace {

class TrayThread {
 public:
  TrayThread(TrayConfig config, std::shared_ptr<Tray::Shared> shared)
      : config_(std::move(config)), shared_(std::move(shared)) {}
  ~TrayThread() {
    sd_bus_slot_unref(item_slot_);
    sd_bus_slot_unref(menu_slot_);
    sd_bus_flush_close_unref(bus_);
  }

  // Builds the item; the error text when there is no tray.
  std::string start() {
    icon_ = icon_bytes(TrayIconImage{config_.icon.render, nullptr, 0}, kIconSize);
    if (icon_.size() != std::size_t{kIconSize} * kIconSize * 4) {
      return fmt::format("the icon is {} bytes, not a {}x{} RGBA image", icon_.size(), kIconSize, kIconSize);
    }
    int r = sd_bus_open_user(&bus_);
    if (r < 0) {
      bus_ = nullptr;
      return fmt::format("no session bus: {}", std::strerror(-r));
    }
    r = sd_bus_add_object_vtable(bus_, &item_slot_, kItemPath, kItemInterface, kItemVtable, this);
    if (r >= 0) r = sd_bus_add_object_vtable(bus_, &menu_slot_, kMenuPath, kMenuInterface, kMenuVtable, this);
    if (r < 0) return fmt::format("cannot serve the tray item: {}", std::strerror(-r));
    const std::string service = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++g_items);
    r = sd_bus_request_name(bus_, service.c_str(), 0);
    if (r < 0) return fmt::format("cannot own {}: {}", service, std::strerror(-r));
    sd_bus_error e = SD_BUS_ERROR_NULL;
    r = sd_bus_call_method(bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", &e, nullptr, "s",
                           service.c_str());
    std::string error;
    if (r < 0)
      error = fmt::format("no StatusNotifierWatcher: {}", e.message != nullptr ? e.message : std::strerror(-r));
    sd_bus_error_free(&e);
    if (!error.empty()) return error;
    std::lock_guard lock(shared_->mutex);
    shared_->service = service;
    return {};
  }

  void run() {
    for (;;) {
      std::deque<TrayCommand> commands;
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->quit) return;
        commands.swap(shared_->commands);
      }
      for (auto& c : commands) handle(c);
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      pollfd fds[2] = {{shared_->wake_fd, POLLIN, 0},
                       {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t n = 0;
        [[maybe_unused]] const auto got = ::read(shared_->wake_fd, &n, sizeof(n));
      }
    }
  }

 private:
  Item* find(std::string_view id) {
    for (auto& e : config_.entries) {
      if (auto* item = std::get_if<Item>(&e); item != nullptr && item->id == id) return item;
    }
    return nullptr;
  }

  int layout_changed() {
    ++revision_;
    return sd_bus_emit_signal(bus_, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision_, 0);
  }

  void handle(const TrayCommand& command) {
    if (const auto* c = std::get_if<SetEntryText>(&command)) {
      if (Item* item = find(c->id)) {
        item->text = c->text;
        (void)layout_changed();
      }
    } else if (const auto* c = std::get_if<SetEntryEnabled>(&command)) {
      if (Item* item = find(c->id)) {
        item->enabled = c->enabled;
        (void)layout_changed();
      }
    } else if (const auto* c = std::get_if<SetEntryVisible>(&command)) {
      Item* item = find(c->id);
      if (item == nullptr || item->visible == c->visible) return;
      item->visible = c->visible;
      if (const int r = layout_changed(); r < 0) {
        platform::log::warn(kNativeLog, "the tray entry {} could not be shown or hidden: {}", c->id, std::strerror(-r));
      }
    } else if (const auto* c = std::get_if<SetIcon>(&command)) {
      auto bytes = icon_bytes(c->icon, kIconSize);
      int r = bytes.size() == std::size_t{kIconSize} * kIconSize * 4 ? 0 : -EINVAL;
      if (r == 0) {
        icon_ = std::move(bytes);
        r = sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewIcon", "");
      }
      if (r < 0) platform::log::warn(kNativeLog, "the tray icon could not be changed: {}", std::strerror(-r));
    } else if (const auto* c = std::get_if<SetTooltip>(&command)) {
      config_.tooltip = c->text;
      const int r = sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewToolTip", "");
      if (r < 0) platform::log::warn(kNativeLog, "the tray tooltip could not be changed: {}", std::strerror(-r));
    }
  }

  // ARGB32 in network byte order, as the item's pixmaps are.
  int append_pixmaps(sd_bus_message* m) const {
    int r = sd_bus_message_open_container(m, 'a', "(iiay)");
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(m, "ii", static_cast<int>(kIconSize), static_cast<int>(kIconSize));
    std::vector<std::uint8_t> argb(icon_.size());
    for (std::size_t i = 0; i + 4 <= icon_.size(); i += 4) {
      argb[i] = icon_[i + 3];
      argb[i + 1] = icon_[i];
      argb[i + 2] = icon_[i + 1];
      argb[i + 3] = icon_[i + 2];
    }
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', argb.data(), argb.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  static int get_item_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                               void* self, sd_bus_error*) {
    const auto* t = static_cast<TrayThread*>(self);
    const std::string_view p(property);
    if (p == "Category") return sd_bus_message_append(reply, "s", "Communications");
    if (p == "Id") return sd_bus_message_append(reply, "s", t->config_.name.c_str());
    if (p == "Title") return sd_bus_message_append(reply, "s", t->config_.tooltip.c_str());
    if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
    if (p == "IconName") return sd_bus_message_append(reply, "s", "");
    if (p == "IconPixmap") return t->append_pixmaps(reply);
    if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
    if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
    if (p == "ToolTip") {
      int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
      if (r >= 0) r = sd_bus_message_append(reply, "s", "");
      if (r >= 0) r = sd_bus_message_append(reply, "a(iiay)", 0);
      if (r >= 0) r = sd_bus_message_append(reply, "ss", t->config_.tooltip.c_str(), "");
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return r;
    }
    return -ENOENT;
  }

  static int on_activate(sd_bus_message* m, void* self, sd_bus_error*) {
    static_cast<TrayThread*>(self)->shared_->post_event(Clicked{});
    return sd_bus_reply_method_return(m, "");
  }
  static int on_ignored(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  static int get_menu_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                               sd_bus_error*) {
    const std::string_view p(property);
    if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
    if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
    if (p == "IconThemePath") return sd_bus_message_append(reply, "as", 0);
    return -ENOENT;
  }

  // The entry's menu id is its position + 1; 0 is the root.
  int append_properties(sd_bus_message* m, std::size_t index) const {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    const TrayEntry& entry = config_.entries[index];
    if (std::holds_alternative<Separator>(entry)) {
      if (r >= 0) r = sd_bus_message_append(m, "{sv}", "type", "s", "separator");
    } else {
      const Item& item = std::get<Item>(entry);
      if (r >= 0) r = sd_bus_message_append(m, "{sv}", "label", "s", item.text.c_str());
      if (r >= 0) r = sd_bus_message_append(m, "{sv}", "enabled", "b", static_cast<int>(item.enabled));
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  [[nodiscard]] bool in_menu(std::size_t index) const {
    const auto* item = std::get_if<Item>(&config_.entries[index]);
    return item == nullptr || item->visible;
  }

  static int on_get_layout(sd_bus_message* m, void* self, sd_bus_error*) {
    const auto* t = static_cast<TrayThread*>(self);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "u", t->revision_);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(reply, "i", 0);
    if (r >= 0) r = sd_bus_message_append(reply, "a{sv}", 1, "children-display", "s", "submenu");
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "v");
    for (std::size_t i = 0; r >= 0 && i < t->config_.entries.size(); ++i) {
      if (!t->in_menu(i)) continue;  // a hidden entry is not in the menu
      r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)");
      if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
      if (r >= 0) r = sd_bus_message_append(reply, "i", static_cast<int>(i + 1));
      if (r >= 0) r = t->append_properties(reply, i);
      if (r >= 0) r = sd_bus_message_append(reply, "av", 0);
      if (r >= 0) r = sd_bus_message_close_container(reply);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int on_group_properties(sd_bus_message* m, void* self, sd_bus_error*) {
    const auto* t = static_cast<TrayThread*>(self);
    std::vector<int> ids;
    const void* data = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_read_array(m, 'i', &data, &size) >= 0 && data != nullptr) {
      const int* p = static_cast<const int*>(data);
      ids.assign(p, p + size / sizeof(int));
    }
    if (ids.empty()) {
      for (std::size_t i = 0; i < t->config_.entries.size(); ++i) ids.push_back(static_cast<int>(i + 1));
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (const int id : ids) {
      if (r < 0 || id < 1 || static_cast<std::size_t>(id) > t->config_.entries.size()) continue;
      r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply, "i", id);
      if (r >= 0) r = t->append_properties(reply, static_cast<std::size_t>(id - 1));
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  void menu_event(int id, std::string_view kind) {
    if (kind != "clicked" || id < 1 || static_cast<std::size_t>(id) > config_.entries.size()) return;
    const auto* item = std::get_if<Item>(&config_.entries[static_cast<std::size_t>(id - 1)]);
    if (item == nullptr || !item->visible || !item->enabled) return;
    // The first entry with this id wins, as the configuration's id is what the application knows.
    shared_->post_event(Menu{find(item->id)->id});
  }

  static int on_event(sd_bus_message* m, void* self, sd_bus_error*) {
    int id = 0;
    const char* kind = nullptr;
    if (sd_bus_message_read(m, "is", &id, &kind) >= 0 && kind != nullptr) {
      static_cast<TrayThread*>(self)->menu_event(id, kind);
    }
    return sd_bus_reply_method_return(m, "");
  }

  static int on_event_group(sd_bus_message* m, void* self, sd_bus_error*) {
    if (sd_bus_message_enter_container(m, 'a', "(isvu)") >= 0) {
      while (sd_bus_message_enter_container(m, 'r', "isvu") > 0) {
        int id = 0;
        const char* kind = nullptr;
        if (sd_bus_message_read(m, "is", &id, &kind) < 0 || kind == nullptr) break;
        static_cast<TrayThread*>(self)->menu_event(id, kind);
        (void)sd_bus_message_skip(m, "vu");
        (void)sd_bus_message_exit_container(m);
      }
    }
    return sd_bus_reply_method_return(m, "ai", 0);
  }

  static int on_about_to_show(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }
  static int on_about_to_show_group(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }

  static const sd_bus_vtable kItemVtable[];
  static const sd_bus_vtable kMenuVtable[];

  TrayConfig config_;
  std::shared_ptr<Tray::Shared> shared_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* item_slot_ = nullptr;
  sd_bus_slot* menu_slot_ = nullptr;
  std::vector<std::uint8_t> icon_;
  std::uint32_t revision_ = 1;
};

const sd_bus_vtable TrayThread::kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", TrayThread::get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", TrayThread::get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", TrayThread::get_item_property, 0, 0),
    SD_BUS_PROPERTY("Status", "s", TrayThread::get_item_property, 0, 0),
    SD_BUS_PROPERTY("IconName", "s", TrayThread::get_item_property, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", TrayThread::get_item_property, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", TrayThread::get_item_property, 0, 0),
    SD_BUS_PROPERTY("Menu", "o", TrayThread::get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", TrayThread::get_item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", TrayThread::on_activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", TrayThread::on_ignored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", TrayThread::on_ignored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", TrayThread::on_ignored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable TrayThread::kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", TrayThread::get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", TrayThread::get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", TrayThread::get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", TrayThread::get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", TrayThread::on_get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", TrayThread::on_group_properties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", TrayThread::on_event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", TrayThread::on_event_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", TrayThread::on_about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", TrayThread::on_about_to_show_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

Tray::Tray(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
Tray::Tray(Tray&&) noexcept = default;
Tray& Tray::operator=(Tray&&) noexcept = default;

Tray::~Tray() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->handle_alive = false;
    shared_->quit = true;
    shared_->events.clear();
  }
  shared_->poke();
}

std::optional<Tray> Tray::start(TrayConfig config, std::function<void()> wake) {
  auto shared = std::make_shared<Shared>();
  shared->wake = std::move(wake);
  auto ready = std::make_shared<std::promise<std::string>>();
  auto answer = ready->get_future();
  const std::string thread_name = config.name + "-tray";
  std::string error;
  try {
    std::thread([config = std::move(config), shared, ready, thread_name]() mutable {
      pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
      {
        TrayThread tray(std::move(config), shared);
        const std::string failure = tray.start();
        ready->set_value(failure);
        if (failure.empty()) tray.run();
      }  // the item leaves the bus with the connection
      std::lock_guard lock(shared->mutex);
      shared->thread_alive = false;
    }).detach();
    if (answer.wait_for(kStartLimit) != std::future_status::ready) {
      error = "the tray thread did not answer";
    } else {
      error = answer.get();
    }
  } catch (const std::system_error& e) {
    error = e.what();
  }
  if (!error.empty()) {
    platform::log::info(kTrayLog, "no system tray available: {}", error);
    std::lock_guard lock(shared->mutex);
    shared->handle_alive = false;
    shared->quit = true;
    shared->poke();
    return std::nullopt;
  }
  return Tray(std::move(shared));
}

void Tray::send(TrayCommand command) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->thread_alive) return;
    shared_->commands.push_back(std::move(command));
  }
  shared_->poke();
}

std::vector<TrayEvent> Tray::poll_events() {
  std::lock_guard lock(shared_->mutex);
  std::vector<TrayEvent> out(shared_->events.begin(), shared_->events.end());
  shared_->events.clear();
  return out;
}

const std::string& Tray::service_name() const { return shared_->service; }

}  // namespace tandrel::tray
