// The bridge on a real accessibility bus (at-spi2-core's launcher, bus and registry on a private session bus):
// a real window of the shell under Xvfb with a label, a text field and two buttons, read back over the bus as
// a screen reader reads it, by our own client and by at-spi2-core's (pyatspi); focus moved through the bus
// and by the keyboard, and the button clicked through its action.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/gui/layout/containers.h"
#include "platform/gui/testing/display_suite.h"
#include "platform/gui/widgets/text_edit.h"
#include "platform/gui/widgets/widgets.h"
#include "tandrel/a11y/atspi.h"
#include "tandrel/shell/run.h"
#include "velmora_test/atspi/reader.h"
#include "velmora_test/dbus/bus.h"
#include "velmora_test/private_bus.h"

namespace tandrel::a11y {
namespace {

namespace gui = platform::gui;
namespace at = velmora_test::atspi;
using namespace std::chrono_literals;

struct Shared {
  std::atomic<int> clicks = 0;
  std::atomic<bool> close = false;
  std::atomic<int> frames = 0;
};

// A small sign-in form in the shell's window; it paints only when something asks for a frame.
struct FormApp final : shell::AppHooks {
  explicit FormApp(std::shared_ptr<Shared> s) : s(std::move(s)) {}
  std::shared_ptr<Shared> s;
  std::string phone = "+1 555 0100";

  shell::WindowPlacement placement() override { return {640.0f, 480.0f}; }
  bool translucent() override { return false; }
  bool can_start_hidden() override { return false; }
  void set_hidden(bool) override {}
  bool hidden() override { return false; }
  std::vector<shell::StartSignal> take_start_signals() override { return {}; }
  void attach_window(gui::Context&) override {}
  void logic(gui::Context&) override {}
  void ui(gui::Context& ctx) override {
    gui::central_panel(ctx, [&](gui::Ui& ui) {
      gui::label(ui, "Enter your phone number");
      gui::TextEdit::singleline(phone).id(gui::Id::make("phone")).hint_text("Phone number").desired_width(200).show(ui);
      if (gui::button(ui, "Next").clicked) ++s->clicks;
      ui.add_enabled_ui(false, [&](gui::Ui& d) { return gui::button(d, "Later"); });
      if (s->clicks > 0) gui::label(ui, "Code sent");
    });
    ++s->frames;
    if (s->close) ctx.send_viewport_cmd(gui::viewport_command::Close{});
  }
  void save() override {}
  shell::Rgba8 window_colour() override { return {20, 20, 20, 255}; }
  bool quit_requested() override { return true; }
  bool reopen_requested() override { return false; }
  void enter_background() override {}
  shell::BackgroundStep background_pass(gui::Context&) override { return shell::BackgroundStep::quit(); }
  void on_exit() override {}
};

class ScreenReaderBus : public gui::testing::DisplaySuite<> {
 protected:
  // The display helper points D-Bus at no bus at all; these tests keep the wrapper's private session bus.
  static void SetUpTestSuite() {
    const char* session = ::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string kept = session != nullptr ? session : "";
    DisplaySuite::SetUpTestSuite();
    if (!kept.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", kept.c_str(), 1);
  }
  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr) << start_error_;
    at::Reader probe;
    ASSERT_TRUE(probe.ok()) << probe.error() << " (run under tests/support/with-atspi.sh)";
  }
};

// Runs the form in the shell's window on this thread while `drive` runs on another; the window closes when
// `drive` returns, and the result is what it reported.
std::string with_window(const std::function<std::string(Shared&, shell::Waker&)>& drive) {
  auto s = std::make_shared<Shared>();
  shell::Waker waker;
  std::string failure;
  std::thread driver([&] {
    failure = drive(*s, waker);
    s->close = true;
    waker.wake();
  });
  std::optional<shell::FirstWindowTask> none;
  auto ran = shell::run(std::make_unique<FormApp>(s), waker, std::nullopt, false, none);
  driver.join();
  if (!ran) failure += " the window did not open";
  return failure;
}

const at::Node* child_named(const at::Node& n, std::string_view name) { return n.find(name); }

TEST_F(ScreenReaderBus, TheWindowsTreeReadsBackWithNamesRolesDescriptionsAndStates) {
  std::string dump;
  const std::string failure = with_window([&](Shared&, shell::Waker&) -> std::string {
    at::Reader reader;
    auto tree = at::wait_for_tree(reader, "Velmora", [](const at::Node& n) { return n.find("Next") != nullptr; });
    if (!tree) return "the registry never listed the application";
    dump = tree->dump();
    if (tree->find("Next") == nullptr) return "the tree never showed the form:\n" + dump;
    EXPECT_EQ(tree->role, at::kRoleApplication);
    EXPECT_EQ(tree->role_name, "application");
    EXPECT_EQ(tree->children.size(), 1u) << dump;
    const at::Node& frame = tree->children.at(0);
    EXPECT_EQ(frame.role, at::kRoleFrame);
    EXPECT_EQ(frame.name, "Velmora");
    const at::Node* title = child_named(frame, "Enter your phone number");
    const at::Node* field = child_named(frame, "Phone number");
    const at::Node* next = child_named(frame, "Next");
    const at::Node* later = child_named(frame, "Later");
    if (title == nullptr || field == nullptr || later == nullptr) return "a control is missing:\n" + dump;
    EXPECT_EQ(title->role, at::kRoleLabel);
    EXPECT_EQ(field->role, at::kRoleEntry);
    EXPECT_EQ(field->role_name, "entry");
    EXPECT_EQ(field->description, "+1 555 0100");
    EXPECT_EQ(next->role, at::kRolePushButton);
    EXPECT_EQ(next->role_name, "push button");
    EXPECT_TRUE(next->has(at::kStateEnabled) && next->has(at::kStateSensitive) && next->has(at::kStateFocusable));
    EXPECT_EQ(next->actions, (std::vector<std::string>{"click"}));
    EXPECT_FALSE(later->has(at::kStateEnabled)) << dump;
    EXPECT_FALSE(later->has(at::kStateSensitive)) << dump;

    // Where things are: the frame where X has the window, the button inside it and found again at its centre.
    const auto window_box = reader.extents(frame.ref);
    const auto box = reader.extents(next->ref);
    const auto box_in_window = reader.extents(next->ref, 1);
    if (!window_box || !box || !box_in_window) return "no extents:\n" + dump;
    const auto [wx, wy, ww, wh] = *window_box;
    const auto [bx, by, bw, bh] = *box;
    const std::string geometry =
        gui::testing::run_command("xdotool search --name '^Velmora$' getwindowgeometry --shell");
    for (const auto& [key, value] : {std::pair{"X=", wx}, {"Y=", wy}, {"WIDTH=", ww}, {"HEIGHT=", wh}}) {
      const auto at = geometry.find(std::string("\n") + key);
      if (at == std::string::npos) return "xdotool printed no geometry: " + geometry;
      EXPECT_NEAR(std::stoi(geometry.substr(at + 1 + std::strlen(key))), value, 1) << key << "\n" << geometry;
    }
    EXPECT_GT(bw, 0);
    EXPECT_GT(bh, 0);
    EXPECT_TRUE(bx >= wx && by >= wy && bx + bw <= wx + ww && by + bh <= wy + wh) << dump;
    EXPECT_EQ((*box_in_window)[0], bx - wx);
    EXPECT_EQ((*box_in_window)[1], by - wy);
    EXPECT_EQ(reader.accessible_at_point(frame.ref, bx + bw / 2, by + bh / 2), next->ref);
    EXPECT_EQ(reader.index_in_parent(next->ref), 2);
    EXPECT_EQ(reader.application_of(next->ref), tree->ref);
    const auto attributes = reader.attributes(tree->ref);
    EXPECT_TRUE(attributes && attributes->contains("toolkit") && attributes->at("toolkit") == "tandrel");

    // at-spi2-core's own client library reads the same tree.
    const auto py = velmora_test::dbus::run({"/usr/bin/python3", at::pyatspi_dump_script(), "Velmora"});
    if (!py.ok()) return "pyatspi could not read the tree: " + py.output;
    const auto json = nlohmann::json::parse(py.output, nullptr, false);
    if (json.is_discarded()) return "pyatspi printed no JSON: " + py.output;
    EXPECT_EQ(json["role"], "application");
    const auto& frame_json = json["children"].at(0);
    EXPECT_EQ(frame_json["role"], "frame");
    bool saw_button = false, saw_entry = false;
    for (const auto& c : frame_json["children"]) {
      if (c["name"] == "Next") {
        saw_button = true;
        EXPECT_EQ(c["role"], "push button");
        EXPECT_EQ(c["actions"], nlohmann::json::array({"click"}));
        const auto& states = c["states"];
        EXPECT_NE(std::find(states.begin(), states.end(), "enabled"), states.end()) << c.dump();
        EXPECT_NE(std::find(states.begin(), states.end(), "focusable"), states.end()) << c.dump();
      }
      if (c["name"] == "Phone number") {
        saw_entry = true;
        EXPECT_EQ(c["role"], "entry");
        EXPECT_EQ(c["description"], "+1 555 0100");
      }
    }
    EXPECT_TRUE(saw_button && saw_entry) << py.output;
    return {};
  });
  EXPECT_TRUE(failure.empty()) << failure << "\n" << dump;
}

TEST_F(ScreenReaderBus, FocusMovesAreAnnouncedFromTheBusAndTheKeyboard) {
  const std::string failure = with_window([&](Shared&, shell::Waker&) -> std::string {
    at::Reader reader;
    auto tree = at::wait_for_tree(reader, "Velmora", [](const at::Node& n) { return n.find("Next") != nullptr; });
    if (!tree || tree->find("Phone number") == nullptr) return "the tree never showed the form";
    const at::Ref field = tree->find("Phone number")->ref;
    const at::Ref next = tree->find("Next")->ref;
    if (!reader.listen()) return "cannot listen for events";
    // A screen reader's focus request lands on the field.
    if (reader.grab_focus(field) != true) return "GrabFocus on the field was refused";
    auto focus = reader.wait_event([&](const at::Event& e) { return e.member == "Focus" && e.path == field.path; });
    if (!focus) return "no focus event for the field";
    auto read = reader.read_application("Velmora");
    if (!read || read->find("Phone number") == nullptr || !read->find("Phone number")->has(at::kStateFocused))
      return "the field is not focused in the tree";
    // Tab on the real keyboard moves on to the button.
    const std::string win = gui::testing::run_command("xdotool search --sync --name '^Velmora$' | head -1");
    if (win.empty()) return "xdotool found no window";
    gui::testing::run_command("xdotool windowfocus --sync " + win + " key --window " + win + " Tab");
    auto lost = reader.wait_event([&](const at::Event& e) {
      return e.member == "StateChanged" && e.detail == "focused" && e.detail1 == 0 && e.path == field.path;
    });
    if (!lost) return "the field never reported losing focus";
    auto gained = reader.wait_event([&](const at::Event& e) { return e.member == "Focus" && e.path == next.path; });
    if (!gained) return "no focus event for the button after Tab";
    return {};
  });
  EXPECT_TRUE(failure.empty()) << failure;
}

TEST_F(ScreenReaderBus, TheButtonsActionClicksItAndTheNewLabelIsAnnounced) {
  const std::string failure = with_window([&](Shared& s, shell::Waker&) -> std::string {
    at::Reader reader;
    auto tree = at::wait_for_tree(reader, "Velmora", [](const at::Node& n) { return n.find("Next") != nullptr; });
    if (!tree || tree->find("Next") == nullptr) return "the tree never showed the form";
    if (!reader.listen()) return "cannot listen for events";
    const at::Ref frame = tree->children.at(0).ref;
    if (reader.do_action(tree->find("Later")->ref, 0) != false) return "a disabled button took its action";
    if (reader.do_action(tree->find("Next")->ref, 1) != false) return "an action out of range was taken";
    if (reader.do_action(tree->find("Next")->ref, 0) != true) return "DoAction on the button was refused";
    auto added = reader.wait_event(
        [&](const at::Event& e) { return e.member == "ChildrenChanged" && e.detail == "add" && e.path == frame.path; });
    if (!added) return "no children-changed event for the new label";
    if (s.clicks != 1) return "the button was clicked " + std::to_string(s.clicks.load()) + " times";
    auto after = reader.read_application("Velmora");
    if (!after || after->find("Code sent", at::kRoleLabel) == nullptr) return "the new label is not in the tree";
    return {};
  });
  EXPECT_TRUE(failure.empty()) << failure;
}

TEST_F(ScreenReaderBus, TheApplicationLeavesTheRegistryWithItsWindow) {
  std::string bus_name;
  const std::string failure = with_window([&](Shared&, shell::Waker&) -> std::string {
    at::Reader reader;
    auto app = at::wait_for_tree(reader, "Velmora", [](const at::Node&) { return true; });
    if (!app) return "the registry never listed the application";
    bus_name = app->ref.bus;
    return {};
  });
  ASSERT_TRUE(failure.empty()) << failure;
  at::Reader reader;
  EXPECT_TRUE(velmora_test::dbus::wait_until([&] { return !reader.find_application("Velmora").has_value(); }))
      << "still listed after the window closed (was " << bus_name << ")";
}

// Sets org.a11y.Status.IsEnabled as a screen reader does when it starts.
bool set_assistive_technology(bool on) {
  return velmora_test::dbus::run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                  "/org/a11y/bus", "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status",
                                  "IsEnabled", on ? "<true>" : "<false>"})
      .ok();
}

TEST_F(ScreenReaderBus, TheTreeIsBuiltOnlyOnceAssistiveTechnologyShowsInterest) {
  struct Case {
    const char* what;
    std::function<bool(const std::string& app)> show_interest;
  };
  const Case cases[] = {
      {"a screen reader starts", [](const std::string&) { return set_assistive_technology(true); }},
      {"a client reads the application",
       [](const std::string& app) {
         at::Reader reader;
         return reader.find_application(app).has_value();
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(set_assistive_technology(false)) << c.what;
    const std::string app = "Velmora " + std::to_string(++n);
    gui::Context ctx;
    std::atomic<int> wakes = 0;
    auto bridge = attach(ctx, {app, app, [&] { ++wakes; }});
    ASSERT_NE(bridge, nullptr);
    ASSERT_TRUE(velmora_test::dbus::wait_until([&] { return bridge->status() != BridgeStatus::Starting; })) << c.what;
    ASSERT_EQ(bridge->status(), BridgeStatus::Serving) << c.what;
    EXPECT_FALSE(bridge->bus_name().empty());
    auto frame = [&] {
      return ctx.run(gui::RawInput{},
                     [](gui::Context& cx) { gui::central_panel(cx, [](gui::Ui& ui) { gui::button(ui, "Next"); }); });
    };
    EXPECT_FALSE(frame().platform_output.accessibility_tree.has_value()) << c.what << ": nobody is listening yet";
    ASSERT_TRUE(c.show_interest(app)) << c.what;
    EXPECT_TRUE(velmora_test::dbus::wait_until([&] { return wakes > 0; })) << c.what << ": the window was not woken";
    EXPECT_TRUE(frame().platform_output.accessibility_tree.has_value()) << c.what;
  }
  EXPECT_TRUE(set_assistive_technology(false));
}

TEST_F(ScreenReaderBus, NestedNodesAndAScreensOwnActionsReachTheToolkit) {
  gui::Context ctx;
  auto bridge = attach(ctx, {"Velmora list", "Velmora list", [] {}});
  ASSERT_NE(bridge, nullptr);
  ASSERT_TRUE(velmora_test::dbus::wait_until([&] { return bridge->status() != BridgeStatus::Starting; }));
  ASSERT_EQ(bridge->status(), BridgeStatus::Serving);
  const gui::Id list = gui::Id::make("chats");
  std::vector<gui::AccessibilityActionRequestEvent> asked;
  // A screen's own nodes: a list and its rows, each row with an action of the screen's.
  auto frame = [&] {
    ctx.run(gui::RawInput{}, [&](gui::Context& cx) {
      cx.input_mut([&](gui::InputState& in) {
        for (const gui::Event& e : in.events()) {
          if (const auto* a = std::get_if<gui::AccessibilityActionRequestEvent>(&e)) asked.push_back(*a);
        }
      });
      cx.accessibility_mut([&](gui::a11y::TreeBuilder& t) {
        gui::a11y::NodeInfo n;
        n.role = gui::a11y::Role::List;
        n.label = "Chats";
        t.set_node(list, n);
        for (std::uint32_t i = 1; i <= 2; ++i) {
          gui::a11y::NodeInfo row;
          row.role = gui::a11y::Role::ListItem;
          row.label = "Chat " + std::to_string(i);
          row.parent = list;
          row.position_in_set = i;
          row.size_of_set = 2;
          row.custom_actions = {{"Archive"}};
          t.set_node(list.with(i), row);
        }
      });
    });
  };
  at::Reader reader;
  std::optional<at::Node> tree;
  // Each poll runs a frame first: nothing else drives this window.
  ASSERT_TRUE(velmora_test::dbus::wait_until([&] {
    frame();
    tree = reader.read_application("Velmora list");
    return tree && tree->find("Chat 2") != nullptr;
  })) << (tree ? tree->dump() : "not listed");
  const at::Node* chats = tree->find("Chats");
  ASSERT_NE(chats, nullptr);
  EXPECT_EQ(chats->role_name, "list");
  ASSERT_EQ(chats->children.size(), 2u) << tree->dump();
  const at::Node& second = chats->children[1];
  EXPECT_EQ(second.name, "Chat 2");
  EXPECT_EQ(second.role_name, "list item");
  EXPECT_EQ(second.actions, (std::vector<std::string>{"click", "Archive"}));
  const auto attributes = reader.attributes(second.ref);
  ASSERT_TRUE(attributes.has_value());
  EXPECT_EQ(*attributes, (std::map<std::string, std::string>{{"posinset", "2"}, {"setsize", "2"}}));
  EXPECT_EQ(reader.index_in_parent(second.ref), 1);

  EXPECT_EQ(reader.do_action(second.ref, 1), true);
  EXPECT_EQ(reader.grab_focus(second.ref), true);
  EXPECT_TRUE(velmora_test::dbus::wait_until([&] {
    frame();
    return asked.size() >= 2;
  }));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].target, list.with(2u));
  EXPECT_EQ(asked[0].action, "Archive");
  EXPECT_EQ(asked[1].target, list.with(2u));
  EXPECT_EQ(asked[1].action, "focus");
}

TEST(ScreenReaderOff, WithoutAnAccessibilityBusTheBridgeIsSilentlyOff) {
  struct Case {
    const char* what;
    bool empty_bus;  // a session bus with no org.a11y.Bus, else no session bus at all
  };
  for (const Case c : {Case{"no accessibility bus", true}, Case{"no session bus", false}}) {
    std::optional<velmora_test::EmptySessionBus> bus;
    std::optional<std::string> previous;
    if (const char* old = ::getenv("DBUS_SESSION_BUS_ADDRESS")) previous = old;
    if (c.empty_bus) {
      bus.emplace();
      ASSERT_TRUE(bus->running()) << c.what;
    } else {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-bus", 1);
    }
    gui::Context ctx;
    auto bridge = attach(ctx, {"Velmora", "Velmora", [] {}});
    ASSERT_NE(bridge, nullptr) << c.what;
    EXPECT_EQ(attach(ctx, {}), nullptr) << "one bridge per window";
    EXPECT_TRUE(velmora_test::dbus::wait_until([&] { return bridge->status() != BridgeStatus::Starting; })) << c.what;
    EXPECT_EQ(bridge->status(), BridgeStatus::Off) << c.what;
    EXPECT_EQ(bridge->bus_name(), "") << c.what;
    const auto out = ctx.run(gui::RawInput{}, [](gui::Context& cx) {
      gui::central_panel(cx, [](gui::Ui& ui) { gui::button(ui, "Next"); });
    });
    EXPECT_FALSE(out.platform_output.accessibility_tree.has_value()) << c.what << ": no tree is built for nobody";
    bridge.reset();
    bus.reset();
    if (!c.empty_bus) {
      if (previous) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previous->c_str(), 1);
      } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      }
    }
  }
}

}  // namespace
}  // namespace tandrel::a11y
