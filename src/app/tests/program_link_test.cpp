// The program linked for real: a fresh start in a window under Xvfb against the stand-in service. The
// account's worker connects, the pairing text reaches the application state, the stand-in's phone scans it,
// the state becomes connected, and a second launch's "quit" ends the program with the link kept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gui/image/decode.h"
#include "platform/gui/testing/xvfb.h"
#include "program_output.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/chat_server/crypto.h"
#include "velmora_test/chat_server/phone.h"
#include "velmora_test/chat_server/prekey_service.h"

namespace {
namespace fs = std::filesystem;
namespace cs = velmora_test::chat_server;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLinkPrefix = "https://wa.me/settings/linked_devices#";

using velmora::app::testing::Lines;
using velmora::app::testing::slurp;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(ProgramLink, AFreshStartShowsThePairingTextAndIsLinkedWhenThePhoneScansIt) {
  auto x = platform::gui::testing::XvfbServer::start();
  ASSERT_TRUE(x.has_value()) << x.error();
  auto link = cs::LinkService::create();
  auto prekeys = std::make_shared<cs::PreKeyService>();
  cs::Options o;
  o.on_established = link->on_established();
  auto server = cs::ChatServer::start(std::move(o));
  ASSERT_TRUE(server.has_value()) << (server ? "" : server.error());
  link->install(**server);
  prekeys->install(**server);

  char tmpl[] = "/tmp/velmora-link-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const std::vector<std::string> env = velmora::app::testing::stand_in_environment(root, (*x)->display(), **server);
  const fs::path err_file = root / "stderr";
  pid_t app = -1;
  const auto launched = velmora::app::testing::launch(VELMORA_EXE, env, err_file, app);
  ASSERT_TRUE(launched) << slurp(err_file);
  Lines& lines = *launched;
  auto quit_and_wait = [&] {
    const auto status = velmora::app::testing::quit_and_wait(VELMORA_EXE, env, app);
    EXPECT_EQ(status.quit, 0);
    return status.program;
  };

  // The worker's client reached the stand-in and the state holds the pairing text.
  const auto qr = lines.wait_for("link qr: ", 120s);
  if (!qr) {
    ADD_FAILURE() << "no pairing text; output:\n" << lines.seen() << "\nlog:\n" << slurp(err_file);
    quit_and_wait();
    return;
  }
  ASSERT_TRUE(qr->starts_with(kLinkPrefix)) << *qr;
  // The window shows the same text as a QR code that a phone's camera (here zbarimg) reads back.
  const fs::path shot = root / "window.png";
  std::string shown;
  for (const auto until = Clock::now() + 60s; shown != *qr && Clock::now() < until;) {
    auto screen = platform::gui::testing::capture_root_window((*x)->display());
    if (!screen) continue;
    auto png = platform::gui::image::encode_png(*screen);
    if (!png) continue;
    std::ofstream(shot, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    shown = platform::gui::testing::run_command("zbarimg --raw -q " + shot.string());
  }
  EXPECT_EQ(shown, *qr);
  auto first = (*server)->wait_connection(0, 20s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(link->scan(*first, qr->substr(kLinkPrefix.size())).has_value());
  const auto outcome = link->wait_outcome(0, 60s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, cs::LinkOutcome::Kind::Linked) << outcome->text;

  const auto connected = lines.wait_for("link state: connected", 120s);
  EXPECT_TRUE(connected) << lines.seen() << "\nlog:\n" << slurp(err_file);

  EXPECT_EQ(quit_and_wait(), 0) << slurp(err_file);
  const fs::path account = root / "home/.local/state/velmora/accounts/1";
  EXPECT_TRUE(fs::exists(account / "session.db"));
  EXPECT_TRUE(fs::exists(account / "archive.db"));
  EXPECT_EQ(mode_of(account / "session.db"), 0600u);
  // What the phone scanned is shown, never written to the log.
  // The text's fourth field is the companion's secret: reference, noise key, identity key, secret, type.
  std::vector<std::string> fields;
  std::stringstream split(qr->substr(kLinkPrefix.size()));
  for (std::string f; std::getline(split, f, ',');) fields.push_back(f);
  ASSERT_EQ(fields.size(), 5u) << *qr;
  const std::string& secret = fields[3];
  EXPECT_EQ(slurp(root / "home/.local/state/velmora/velmora.log").find(secret), std::string::npos);
  EXPECT_EQ(slurp(err_file).find(secret), std::string::npos);
  (*server)->stop();
  fs::remove_all(root);
}

}  // namespace
