#include "internal/atspi_tree.h"

#include <gtest/gtest.h>

namespace tandrel::a11y_internal {
namespace {

using gui_a11y::NodeInfo;
using gui_a11y::Role;
using platform::gui::Id;
using platform::gui::Rect;

TEST(AtspiRoles, EveryToolkitRoleHasItsProtocolNumberAndName) {
  struct Case {
    Role role;
    std::uint32_t number;
    std::string_view name;
  };
  const Case cases[] = {
      {Role::Unknown, 67, "unknown"},
      {Role::Label, 29, "label"},
      {Role::Button, 43, "push button"},
      {Role::Checkbox, 7, "check box"},
      {Role::RadioButton, 44, "radio button"},
      {Role::ComboBox, 11, "combo box"},
      {Role::SelectableLabel, 62, "toggle button"},
      {Role::TextEdit, 79, "entry"},
      {Role::Slider, 51, "slider"},
      {Role::ListItem, 32, "list item"},
      {Role::List, 31, "list"},
      {Role::Link, 88, "link"},
      {Role::Image, 27, "image"},
      {Role::Window, 23, "frame"},
      {Role::Menu, 33, "menu"},
      {Role::MenuItem, 35, "menu item"},
      {Role::ScrollArea, 49, "scroll pane"},
      {Role::Group, 39, "panel"},
      {Role::Dialog, 16, "dialog"},
      {Role::Tooltip, 64, "tool tip"},
      {Role::ProgressIndicator, 42, "progress bar"},
      {Role::Separator, 50, "separator"},
      {Role::Switch, 62, "toggle button"},
  };
  for (const Case& c : cases) {
    const AtspiRole r = atspi_role(c.role);
    EXPECT_EQ(static_cast<std::uint32_t>(r), c.number) << gui_a11y::role_name(c.role);
    EXPECT_EQ(atspi_role_name(r), c.name) << gui_a11y::role_name(c.role);
  }
  EXPECT_EQ(atspi_role_name(AtspiRole::Application), "application");
}

NodeInfo info(Role role, std::string label, Rect bounds = Rect::nothing()) {
  NodeInfo n;
  n.role = role;
  n.label = std::move(label);
  n.bounds = bounds;
  return n;
}

// A login-like window: a label, a field with text, a focused button, a disabled one and a checked box in a group.
gui_a11y::Tree sample_tree() {
  gui_a11y::TreeBuilder b;
  b.begin_frame(true);
  b.set_node(Id::make("title"), info(Role::Label, "Enter your phone number"));
  NodeInfo field = info(Role::TextEdit, "Phone number", Rect{{10, 20}, {110, 40}});
  field.value = "+1 555 0100";
  b.set_node(Id::make("field"), field);
  b.set_node(Id::make("next"), info(Role::Button, "Next", Rect{{10, 50}, {60, 70}}));
  NodeInfo later = info(Role::Button, "Later");
  later.enabled = false;
  b.set_node(Id::make("later"), later);
  b.set_node(Id::make("group"), info(Role::Group, "Options"));
  NodeInfo box = info(Role::Checkbox, "Remember me");
  box.selected = gui_a11y::Selected::Yes;
  box.parent = Id::make("group");
  box.custom_actions = {{"Explain"}};
  b.set_node(Id::make("box"), box);
  NodeInfo row = info(Role::ListItem, "Chat 2");
  row.selected = gui_a11y::Selected::No;
  row.position_in_set = 2;
  row.size_of_set = 5;
  row.live = gui_a11y::Live::Polite;
  b.set_node(Id::make("row"), row);
  b.set_focus(Id::make("next"));
  return *b.take_tree();
}

Placement placement() {
  Placement p;
  p.window_origin = {100, 50};
  p.window_size = {400, 300};
  p.zoom = 2;
  return p;
}

std::uint64_t id(const char* name) { return Id::make(name).value(); }

TEST(AtspiSnapshot, CarriesNamesDescriptionsStatesActionsAndScreenExtents) {
  const Snapshot s = make_snapshot(sample_tree(), "Velmora", placement());
  ASSERT_EQ(s.window, id("root"));
  const Node& w = *s.find(s.window);
  EXPECT_EQ(w.name, "Velmora") << "an unlabelled root takes the window title";
  EXPECT_EQ(w.role, AtspiRole::Frame);
  EXPECT_TRUE(w.states.has(AtspiState::Active));
  EXPECT_EQ(w.extents, (Extents{200, 100, 800, 600}));
  EXPECT_EQ(w.children,
            (std::vector<std::uint64_t>{id("title"), id("field"), id("next"), id("later"), id("group"), id("row")}));

  const Node& field = *s.find(id("field"));
  EXPECT_EQ(field.role, AtspiRole::Entry);
  EXPECT_EQ(field.name, "Phone number");
  EXPECT_EQ(field.description, "+1 555 0100") << "the field's text is its description";
  EXPECT_EQ(field.extents, (Extents{220, 140, 200, 40})) << "(origin + bounds) * zoom";
  EXPECT_TRUE(field.states.has(AtspiState::Editable));
  EXPECT_TRUE(field.states.has(AtspiState::Focusable));
  EXPECT_FALSE(field.states.has(AtspiState::Focused));
  EXPECT_TRUE(field.actions.empty());

  const Node& next = *s.find(id("next"));
  EXPECT_EQ(s.focus, id("next"));
  EXPECT_TRUE(next.states.has(AtspiState::Focused));
  EXPECT_TRUE(next.states.has(AtspiState::Enabled));
  EXPECT_TRUE(next.states.has(AtspiState::Sensitive));
  EXPECT_EQ(next.actions, (std::vector<std::string>{"click"}));

  const Node& later = *s.find(id("later"));
  EXPECT_FALSE(later.states.has(AtspiState::Enabled));
  EXPECT_FALSE(later.states.has(AtspiState::Sensitive));
  EXPECT_FALSE(later.states.has(AtspiState::Focusable)) << "a disabled control takes no focus";
  EXPECT_TRUE(later.states.has(AtspiState::Showing));

  const Node& box = *s.find(id("box"));
  EXPECT_EQ(box.parent, id("group"));
  EXPECT_TRUE(box.states.has(AtspiState::Checkable));
  EXPECT_TRUE(box.states.has(AtspiState::Checked));
  EXPECT_EQ(box.actions, (std::vector<std::string>{"click", "Explain"}));
  EXPECT_EQ(s.index_in_parent(id("box")), 0);
  EXPECT_EQ(s.index_in_parent(id("later")), 3);
  EXPECT_EQ(s.index_in_parent(s.window), 0);
  EXPECT_EQ(s.index_in_parent(12345), -1);

  const Node& row = *s.find(id("row"));
  EXPECT_TRUE(row.states.has(AtspiState::Selectable));
  EXPECT_FALSE(row.states.has(AtspiState::Selected));
  EXPECT_EQ(row.attributes,
            (std::map<std::string, std::string>{{"container-live", "polite"}, {"posinset", "2"}, {"setsize", "5"}}));
}

TEST(AtspiSnapshot, FindsTheDeepestNodeAtAPoint) {
  const Snapshot s = make_snapshot(sample_tree(), "Velmora", placement());
  EXPECT_EQ(s.node_at(230, 150), id("field"));
  EXPECT_EQ(s.node_at(240, 210), id("next"));
  EXPECT_EQ(s.node_at(700, 600), s.window) << "inside the window, on no control";
  EXPECT_EQ(s.node_at(10, 10), std::nullopt) << "outside the window";
}

// Applies `change` to the sample tree and diffs against the unchanged one.
std::vector<Event> diff_after(const std::function<void(gui_a11y::Tree&)>& change) {
  gui_a11y::Tree before = sample_tree();
  gui_a11y::Tree after = before;
  change(after);
  return diff(make_snapshot(before, "Velmora", placement()), make_snapshot(after, "Velmora", placement()));
}

std::string describe(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) {
    out += std::string(e.member) + ":" + e.detail + ":" + std::to_string(e.detail1) + "@" + std::to_string(e.source);
    if (const auto* c = std::get_if<ChildRef>(&e.data)) out += "->" + std::to_string(c->id);
    if (const auto* t = std::get_if<std::string>(&e.data)) out += "=" + *t;
    out += " ";
  }
  return out;
}

std::string ev(std::string_view member, std::string detail, int d1, const char* source, const char* child = nullptr) {
  std::string out = std::string(member) + ":" + detail + ":" + std::to_string(d1) + "@" + std::to_string(id(source));
  if (child != nullptr) out += "->" + std::to_string(id(child));
  return out + " ";
}

TEST(AtspiDiff, TellsWhatChangedBetweenFrames) {
  struct Case {
    const char* what;
    std::function<void(gui_a11y::Tree&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing", [](gui_a11y::Tree&) {}, ""},
      {"focus moves", [](gui_a11y::Tree& t) { t.focus = Id::make("field"); },
       ev("StateChanged", "focused", 0, "next") + ev("StateChanged", "focused", 1, "field") +
           ev("Focus", "", 0, "field")},
      {"focus leaves the tree", [](gui_a11y::Tree& t) { t.focus.reset(); }, ev("StateChanged", "focused", 0, "next")},
      {"a child goes",
       [](gui_a11y::Tree& t) {
         auto& kids = t.children[Id::make("root")];
         kids.erase(kids.begin() + 3);
         t.nodes.erase(Id::make("later"));
       },
       ev("ChildrenChanged", "remove", 3, "root", "later")},
      {"a child comes",
       [](gui_a11y::Tree& t) {
         t.nodes[Id::make("sent")] = info(Role::Label, "Code sent");
         t.children[Id::make("root")].push_back(Id::make("sent"));
       },
       ev("ChildrenChanged", "add", 6, "root", "sent")},
      {"a button is disabled", [](gui_a11y::Tree& t) { t.nodes[Id::make("next")].enabled = false; },
       ev("StateChanged", "enabled", 0, "next") + ev("StateChanged", "sensitive", 0, "next") +
           ev("StateChanged", "focusable", 0, "next")},
      {"a box is unchecked", [](gui_a11y::Tree& t) { t.nodes[Id::make("box")].selected = gui_a11y::Selected::No; },
       ev("StateChanged", "checked", 0, "box")},
      {"a label is renamed", [](gui_a11y::Tree& t) { t.nodes[Id::make("title")].label = "Enter the code"; },
       "PropertyChange:accessible-name:0@" + std::to_string(id("title")) + "=Enter the code "},
      {"the field's text changes", [](gui_a11y::Tree& t) { t.nodes[Id::make("field")].value = "+1 555 01"; },
       "PropertyChange:accessible-description:0@" + std::to_string(id("field")) + "=+1 555 01 "},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(diff_after(c.change)), c.expected) << c.what;
}

TEST(AtspiDiff, TheWindowLosingFocusDeactivatesIt) {
  Placement inactive = placement();
  inactive.window_active = false;
  const auto events =
      diff(make_snapshot(sample_tree(), "Velmora", placement()), make_snapshot(sample_tree(), "Velmora", inactive));
  EXPECT_EQ(describe(events),
            ev("StateChanged", "active", 0, "root") + "Deactivate::0@" + std::to_string(id("root")) + "=Velmora ");
  EXPECT_EQ(events.at(1).interface, "org.a11y.atspi.Event.Window");
}

TEST(AtspiDiff, TheFirstTreeAddsEveryChildOfTheEmptyWindowAndGivesFocus) {
  const auto events = diff(empty_snapshot("Velmora"), make_snapshot(sample_tree(), "Velmora", placement()));
  const std::string text = describe(events);
  EXPECT_NE(text.find(ev("ChildrenChanged", "add", 0, "root", "title")), std::string::npos) << text;
  EXPECT_NE(text.find(ev("ChildrenChanged", "add", 5, "root", "row")), std::string::npos) << text;
  EXPECT_NE(text.find(ev("Focus", "", 0, "next")), std::string::npos) << text;
  EXPECT_EQ(text.find("remove"), std::string::npos) << text;
}

}  // namespace
}  // namespace tandrel::a11y_internal
