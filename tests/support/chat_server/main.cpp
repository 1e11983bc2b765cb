// velmora-chat-server: the stand-in of the chat endpoint as a program a person can point the client at.
// It prints the URL and the root key the client must be given, then every event until interrupted.
#include <signal.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/servers/test_pki.h"

namespace cs = velmora_test::chat_server;

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keys kept in a file let the client's cached server key survive a restart of the server.
std::optional<cs::ServerKeys> load_keys(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  cs::ServerKeys keys = cs::ServerKeys::generate();
  std::istringstream in(*text);
  std::string name, value;
  int found = 0;
  while (in >> name >> value) {
    if (name == "root_serial") {
      keys.root_serial = static_cast<std::uint32_t>(std::stoul(value));
      continue;
    }
    auto bytes = cs::from_hex(value);
    if (!bytes || bytes->size() != 32) continue;
    auto pair = cs::KeyPair::from_private(std::span<const std::uint8_t, 32>(bytes->data(), 32));
    if (name == "root") keys.root = pair, ++found;
    if (name == "intermediate") keys.intermediate = pair, ++found;
    if (name == "static") keys.static_key = pair, ++found;
  }
  if (found != 3) return std::nullopt;
  return keys;
}

bool save_keys(const std::string& path, const cs::ServerKeys& keys) {
  std::ofstream out(path, std::ios::trunc);
  if (!out) return false;
  chmod(path.c_str(), 0600);
  out << "root " << cs::to_hex(keys.root.private_key.span()) << "\n"
      << "intermediate " << cs::to_hex(keys.intermediate.private_key.span()) << "\n"
      << "static " << cs::to_hex(keys.static_key.private_key.span()) << "\n"
      << "root_serial " << keys.root_serial << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A stand-in of the chat endpoint for testing the client on loopback."};
  std::string bind = "127.0.0.1";
  std::uint16_t port = 8080;
  bool tls = false;
  std::string cert_file, key_file, ca_out = "chat-server-ca.pem", keys_file, lid;
  bool reject_ik = false, no_success = false, quiet = false;
  std::uint32_t root_serial = 0;
  app.add_option("--bind", bind, "address to listen on");
  app.add_option("--port", port, "port to listen on (0: any free port)");
  app.add_flag("--tls", tls, "serve wss:// (with the test certificate unless --tls-cert is given)");
  app.add_option("--tls-cert", cert_file, "PEM certificate chain for TLS");
  app.add_option("--tls-key", key_file, "PEM private key for TLS");
  app.add_option("--write-ca", ca_out, "where to write the test CA certificate the client must trust");
  app.add_option("--keys", keys_file, "file holding the server's keys (created when missing)");
  app.add_option("--root-serial", root_serial, "serial of the root key, for new key files");
  app.add_option("--lid", lid, "LID user sent in <success> (digits)");
  app.add_flag("--reject-ik", reject_ik, "answer resumed handshakes with the fallback");
  app.add_flag("--no-success", no_success, "do not answer logins");
  app.add_flag("--quiet", quiet, "print only the start-up lines");
  CLI11_PARSE(app, argc, argv);

  cs::Options options;
  options.bind = bind;
  options.port = port;
  options.policy.accept_ik = !reject_ik;
  if (no_success) options.login = cs::LoginReply::nothing();
  if (!lid.empty()) options.account_lid = cs::Address{lid, "lid"};
  if (!keys_file.empty()) {
    options.keys = load_keys(keys_file);
    if (!options.keys) {
      options.keys = cs::ServerKeys::generate();
      options.keys->root_serial = root_serial;
      if (!save_keys(keys_file, *options.keys)) {
        std::cerr << "cannot write " << keys_file << "\n";
        return 1;
      }
    }
  }
  if (tls) {
    if (!cert_file.empty() || !key_file.empty()) {
      auto cert = read_file(cert_file);
      auto key = read_file(key_file);
      if (!cert || !key) {
        std::cerr << "cannot read the TLS certificate or key\n";
        return 1;
      }
      options.tls = cs::TlsIdentity{*cert, *key};
    } else {
      const auto& pki = velmora_test::servers::test_pki();
      options.tls = cs::TlsIdentity{pki.leaf.cert, pki.leaf.key};
      std::ofstream(ca_out, std::ios::trunc) << pki.ca.cert;
    }
  }

  // Signals are taken by sigwait below, never by a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto server = cs::ChatServer::start(std::move(options));
  if (!server) {
    std::cerr << server.error() << "\n";
    return 1;
  }
  auto& s = **server;
  std::cout << "listening on " << s.url(bind) << "\n"
            << "root public key " << cs::to_hex(s.root_public_key()) << " (serial " << s.root_serial() << ")\n"
            << "server static key " << cs::to_hex(s.static_public_key()) << "\n";
  if (tls && cert_file.empty()) std::cout << "trust the CA in " << ca_out << "\n";
  std::cout << std::flush;
  if (!quiet) s.log().set_listener([](const cs::LogEntry& e) { std::cout << cs::format_entry(e) << std::endl; });

  int sig = 0;
  sigwait(&stop_signals, &sig);
  s.stop();
  return 0;
}
