// The program as a screen reader meets it: a fresh start in a window under Xvfb against the stand-in service,
// on a private session bus with at-spi2-core's accessibility bus. Once the pairing text has come, the login
// screen's tree is read back over the bus (by our own client and by at-spi2-core's pyatspi) with its names,
// roles and states; Tab on the keyboard moves the focus to the phone-number link and the bus announces it;
// the link's action opens the phone-number dialog, whose "Cancel" action closes it again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/gui/testing/xvfb.h"
#include "program_output.h"
#include "velmora_test/atspi/reader.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/chat_server/phone.h"
#include "velmora_test/dbus/bus.h"

namespace {
namespace fs = std::filesystem;
namespace cs = velmora_test::chat_server;
namespace at = velmora_test::atspi;
using namespace std::chrono_literals;
using velmora::app::testing::Lines;
using velmora::app::testing::slurp;

constexpr std::uint32_t kRoleLink = 88;
constexpr std::string_view kPhoneLink = "Link with phone number instead";
constexpr std::string_view kPhoneDialog = "Link with a phone number";

// Every node in the tree, depth first.
void walk(const at::Node& n, const std::function<void(const at::Node&)>& visit) {
  visit(n);
  for (const auto& c : n.children) walk(c, visit);
}

const nlohmann::json* find_json(const nlohmann::json& n, std::string_view name) {
  if (n.value("name", "") == name) return &n;
  if (n.contains("children"))
    for (const auto& c : n["children"])
      if (const auto* hit = find_json(c, name)) return hit;
  return nullptr;
}

bool has_state(const nlohmann::json& n, std::string_view state) {
  const auto& s = n["states"];
  return std::find(s.begin(), s.end(), state) != s.end();
}

TEST(ProgramScreenReader, TheLoginScreenReadsBackOverTheBusAndItsLinkOpensThePhoneNumberDialog) {
  // The wrapper's session bus: the display helper points D-Bus elsewhere, and the program needs this one.
  const char* session = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string bus = session != nullptr ? session : "";
  {
    at::Reader probe;
    ASSERT_TRUE(probe.ok()) << probe.error() << " (run under tests/support/with-atspi.sh)";
  }
  auto x = platform::gui::testing::XvfbServer::start();
  ASSERT_TRUE(x.has_value()) << x.error();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);

  auto link = cs::LinkService::create();
  cs::Options o;
  o.on_established = link->on_established();
  auto server = cs::ChatServer::start(std::move(o));
  ASSERT_TRUE(server.has_value()) << (server ? "" : server.error());
  link->install(**server);

  char tmpl[] = "/tmp/velmora-a11y-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  auto env = velmora::app::testing::stand_in_environment(root, (*x)->display(), **server);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  const fs::path err_file = root / "stderr";
  pid_t app = -1;
  const auto launched = velmora::app::testing::launch(VELMORA_EXE, env, err_file, app);
  ASSERT_TRUE(launched) << slurp(err_file);
  Lines& lines = *launched;
  std::string dump;
  const std::string failure = [&]() -> std::string {
    if (!lines.wait_for("link qr: ", 120s)) return "no pairing text; output:\n" + lines.seen();
    at::Reader reader;
    if (!reader.ok()) return reader.error();
    auto tree = at::wait_for_tree(reader, "Velmora", [](const at::Node& n) { return n.find(kPhoneLink) != nullptr; });
    if (!tree) return "the registry never listed the program";
    dump = tree->dump();
    if (tree->find(kPhoneLink) == nullptr) return "the tree never showed the login screen";

    EXPECT_EQ(tree->role, at::kRoleApplication);
    EXPECT_EQ(tree->children.size(), 1u);
    const at::Node& frame = tree->children.at(0);
    EXPECT_EQ(frame.role, at::kRoleFrame);
    EXPECT_EQ(frame.name, "Velmora");
    // The card's heading, the panel's title and its steps, as read out.
    for (const std::string_view text :
         {"A native WhatsApp client.", "Link this computer", "Open WhatsApp on your phone",
          "Tap Menu or Settings, then Linked devices", "Tap Link a device and point the phone at this code",
          "Unofficial client. Using it may be against WhatsApp's terms of service."}) {
      const at::Node* n = frame.find(text);
      EXPECT_TRUE(n != nullptr && n->role == at::kRoleLabel) << text;
    }
    const at::Node* phone = frame.find(kPhoneLink);
    EXPECT_EQ(phone->role, kRoleLink);
    EXPECT_EQ(phone->role_name, "link");
    EXPECT_TRUE(phone->has(at::kStateEnabled) && phone->has(at::kStateSensitive) && phone->has(at::kStateFocusable));
    EXPECT_EQ(phone->actions, (std::vector<std::string>{"click"}));
    // Every control that takes a click says what it is.
    walk(frame, [](const at::Node& n) {
      if (!n.actions.empty()) {
        EXPECT_FALSE(n.name.empty()) << n.role_name << " without a name";
      }
    });

    // at-spi2-core's own client reads the same screen.
    const auto py = velmora_test::dbus::run({"/usr/bin/python3", at::pyatspi_dump_script(), "Velmora"});
    if (!py.ok()) return "pyatspi could not read the tree: " + py.output;
    const auto json = nlohmann::json::parse(py.output, nullptr, false);
    if (json.is_discarded()) return "pyatspi printed no JSON: " + py.output;
    EXPECT_EQ(json["role"], "application");
    const auto* link_json = find_json(json, kPhoneLink);
    if (link_json == nullptr) return "pyatspi did not find the phone-number link:\n" + py.output;
    EXPECT_EQ((*link_json)["role"], "link");
    EXPECT_EQ((*link_json)["actions"], nlohmann::json::array({"click"}));
    EXPECT_TRUE(has_state(*link_json, "enabled") && has_state(*link_json, "focusable")) << link_json->dump();
    const auto* title_json = find_json(json, "Link this computer");
    EXPECT_TRUE(title_json != nullptr && (*title_json)["role"] == "label") << py.output;

    // Tab on the real keyboard reaches the link, and the screen reader hears of it.
    if (!reader.listen()) return "cannot listen for events";
    const std::string win = platform::gui::testing::run_command("xdotool search --sync --name '^Velmora$' | head -1");
    if (win.empty()) return "xdotool found no window";
    platform::gui::testing::run_command("xdotool windowfocus --sync " + win + " key --window " + win + " Tab");
    if (!reader.wait_event([&](const at::Event& e) { return e.member == "Focus" && e.path == phone->ref.path; }))
      return "no focus event for the link after Tab";
    tree = reader.read_application("Velmora");
    if (!tree || tree->find(kPhoneLink) == nullptr || !tree->find(kPhoneLink)->has(at::kStateFocused))
      return "the link is not focused in the tree after Tab";
    phone = tree->find(kPhoneLink);

    // The screen reader's click reaches the program: the dialog opens with its field focused.
    if (reader.do_action(phone->ref, 0) != true) return "DoAction on the phone-number link failed";
    tree = at::wait_for_tree(reader, "Velmora", [](const at::Node& n) { return n.find(kPhoneDialog) != nullptr; });
    if (!tree || tree->find(kPhoneDialog) == nullptr) return "the dialog never opened";
    dump = tree->dump();

    const at::Node* field = nullptr;
    walk(*tree, [&](const at::Node& n) {
      if (n.role == at::kRoleEntry && field == nullptr) field = &n;
    });
    if (field == nullptr) return "the dialog has no number field";
    // Named by its hint, and focused so that typing goes straight into it.
    EXPECT_EQ(field->name, "15551234567");
    EXPECT_TRUE(field->has(at::kStateFocusable) && field->has(at::kStateFocused));
    const at::Node* get = tree->find("Get a code", at::kRolePushButton);
    const at::Node* cancel = tree->find("Cancel", at::kRolePushButton);
    if (get == nullptr || cancel == nullptr) return "the dialog's buttons are missing";
    // "Get a code" waits for a whole number.
    EXPECT_FALSE(get->has(at::kStateEnabled));
    EXPECT_FALSE(get->has(at::kStateSensitive));
    EXPECT_TRUE(cancel->has(at::kStateEnabled) && cancel->has(at::kStateSensitive));

    if (reader.do_action(cancel->ref, 0) != true) return "DoAction on Cancel failed";
    tree = at::wait_for_tree(reader, "Velmora", [](const at::Node& n) {
      return n.find(kPhoneDialog) == nullptr && n.find(kPhoneLink) != nullptr;
    });
    if (!tree) return "the program left the bus";
    dump = tree->dump();
    EXPECT_EQ(tree->find(kPhoneDialog), nullptr) << "Cancel did not close the dialog";
    return {};
  }();
  EXPECT_TRUE(failure.empty()) << failure << "\ntree:\n" << dump << "\nlog:\n" << slurp(err_file);
  const auto ended = velmora::app::testing::quit_and_wait(VELMORA_EXE, env, app);
  EXPECT_EQ(ended.quit, 0);
  EXPECT_EQ(ended.program, 0) << slurp(err_file);
  (*server)->stop();
  fs::remove_all(root);
}

}  // namespace
