#include "orvalis/http/blocking_http_client.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>
#include <variant>

#include "orvalis/transport/erased_stream.h"
#include "zadazi/runtime/blocking.h"

namespace orvalis::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kChunk = 65536;

bool lower_equal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return low(x) == low(y);
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An absolute http(s) URL without user information.
struct Target {
  bool tls = true;
  std::string host;  // lower case, IPv6 without brackets
  std::uint16_t port = 443;
  std::string host_header;
  std::string path_and_query;
};

std::expected<Target, HttpError> parse_target(std::string_view url) {
  Target t;
  std::string_view rest;
  if (url.size() >= 8 && lower_equal(url.substr(0, 8), "https://")) {
    rest = url.substr(8);
  } else if (url.size() >= 7 && lower_equal(url.substr(0, 7), "http://")) {
    t.tls = false;
    t.port = 80;
    rest = url.substr(7);
  } else {
    return std::unexpected(HttpError{"the URL is not an absolute http or https URL"});
  }
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected(HttpError{"the URL carries user information"});
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(HttpError{"the URL's host is malformed"});
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(HttpError{"the URL's host is malformed"});
      port = after.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(HttpError{"the URL has no host"});
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || std::string_view("%/\\<>\"`{}|^").find(c) != std::string_view::npos)
      return std::unexpected(HttpError{"the URL's host is malformed"});
  }
  if (!port.empty()) {
    if (port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
      return std::unexpected(HttpError{"the URL's port is malformed"});
    const auto value = std::stoul(std::string(port));
    if (value == 0 || value > 65535) return std::unexpected(HttpError{"the URL's port is malformed"});
    t.port = static_cast<std::uint16_t>(value);
  }
  t.host = lower(host);
  t.host_header = std::string(authority);
  t.path_and_query = tail.empty() || tail[0] == '?' ? "/" + std::string(tail) : std::string(tail);
  for (const char c : t.path_and_query) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return std::unexpected(HttpError{"the URL's path is malformed"});
  }
  return t;
}

// Resolves a redirect's Location against the URL it answered.
std::string resolve_location(const Target& from, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  const std::string origin = std::string(from.tls ? "https://" : "http://") + from.host_header;
  if (location.starts_with("//")) return std::string(from.tls ? "https:" : "http:") + std::string(location);
  if (location.starts_with('/')) return origin + std::string(location);
  std::string base = from.path_and_query.substr(0, from.path_and_query.find('?'));
  base = base.substr(0, base.rfind('/') + 1);
  return origin + base + std::string(location);
}

}  // namespace

struct BlockingHttpClient::Impl {
  std::shared_ptr<zadazi::runtime::Runtime> runtime;
  BlockingHttpOptions options;
  std::shared_ptr<ssl::context> tls;

  // One connection and the exchange on it. Every operation runs on the private context until it ends or
  // its limit passes.
  class Exchange;

  std::expected<std::unique_ptr<Exchange>, HttpError> open(const Target& target) const;
  std::expected<std::unique_ptr<Exchange>, HttpError> send(const HttpRequest& request, const Target& target,
                                                           ByteReader* body_reader,
                                                           std::optional<std::uint64_t> content_length) const;
  // `final_url`, when given, is set to the URL of the last request.
  std::expected<std::unique_ptr<Exchange>, HttpError> send_following(HttpRequest request,
                                                                     std::string* final_url = nullptr) const;
  std::expected<HttpResponse, HttpError> read_whole(Exchange& exchange, std::uint64_t limit) const;
  std::expected<HttpResponse, HttpError> execute(const HttpRequest& request) const;
  std::uint64_t limit_of(const HttpRequest& request) const {
    return std::min(options.max_response_body, request.max_response_body.value_or(options.max_response_body));
  }
};

class BlockingHttpClient::Impl::Exchange {
 public:
  Exchange(std::shared_ptr<ssl::context> tls, std::chrono::milliseconds io_timeout)
      : tls_(std::move(tls)), io_timeout_(io_timeout), tcp_(ioc_) {}

  net::io_context& ioc() { return ioc_; }
  beast::tcp_stream& tcp() { return tcp_; }

  // The TCP stream under TLS, once TLS runs.
  beast::tcp_stream& lowest() { return tls_stream_ ? beast::get_lowest_layer(*tls_stream_) : tcp_; }

  // Runs the context until the started operation reports, under the stream's limit.
  template <class Start>
  error_code run(Start&& start, std::chrono::milliseconds limit) {
    error_code result = net::error::would_block;
    lowest().expires_after(limit);
    start([&result](error_code ec, auto&&...) { result = ec; });
    ioc_.restart();
    ioc_.run();
    return result;
  }
  template <class Start>
  error_code run(Start&& start) {
    return run(std::forward<Start>(start), io_timeout_);
  }

  std::expected<void, HttpError> start_tls(const std::string& host) {
    erased_.reset();
    tls_stream_.emplace(std::move(tcp_), *tls_);
    SSL* handle = tls_stream_->native_handle();
    error_code ec;
    (void)net::ip::make_address(host, ec);
    if (ec) {
      if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1 || SSL_set1_host(handle, host.c_str()) != 1)
        return std::unexpected(HttpError{"could not set the TLS server name"});
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) != 1) {
      return std::unexpected(HttpError{"could not set the TLS peer address"});
    }
    tls_stream_->set_verify_mode(ssl::verify_peer);
    const auto shaken = run([&](auto handler) { tls_stream_->async_handshake(ssl::stream_base::client, handler); });
    if (shaken) return std::unexpected(HttpError{"TLS handshake failed: " + shaken.message()});
    return {};
  }

  // Calls `f` with the stream the exchange runs on (TLS or plain, erased, so that Beast's HTTP code is
  // compiled once) and an operation runner.
  template <class F>
  auto with_stream(F&& f) {
    if (!erased_) {
      if (tls_stream_)
        erased_.emplace(std::make_unique<transport::StreamKind<ssl::stream<beast::tcp_stream>&>>(*tls_stream_));
      else
        erased_.emplace(std::make_unique<transport::StreamKind<beast::tcp_stream&>>(tcp_));
    }
    return f(*erased_, [this](auto&& start) { return run(start); });
  }

  bhttp::response_parser<bhttp::buffer_body>& parser() { return parser_; }
  beast::flat_buffer& buffer() { return buffer_; }

  std::expected<void, HttpError> read_header() {
    parser_.body_limit(boost::none);
    const auto ec = with_stream([&](auto& s, auto runner) {
      return runner([&](auto h) { bhttp::async_read_header(s, buffer_, parser_, h); });
    });
    if (ec) return std::unexpected(HttpError{"reading the response failed: " + ec.message()});
    return {};
  }

  // Reads body bytes into `out`; 0 at the end of the body.
  std::expected<std::size_t, HttpError> read_body(std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    while (!parser_.is_done()) {
      parser_.get().body().data = out.data();
      parser_.get().body().size = out.size();
      const auto ec = with_stream([&](auto& s, auto runner) {
        return runner([&](auto h) { bhttp::async_read_some(s, buffer_, parser_, h); });
      });
      const std::size_t got = out.size() - parser_.get().body().size;
      if (ec && ec != bhttp::error::need_buffer) {
        return std::unexpected(HttpError{"reading the response body failed: " + ec.message()});
      }
      if (got > 0) return got;
    }
    return 0;
  }

  std::uint16_t status() const { return static_cast<std::uint16_t>(parser_.get().result_int()); }

 private:
  std::shared_ptr<ssl::context> tls_;
  std::chrono::milliseconds io_timeout_;
  net::io_context ioc_;
  beast::tcp_stream tcp_;
  std::optional<ssl::stream<beast::tcp_stream>> tls_stream_;
  std::optional<transport::ErasedStream<>> erased_;  // over tls_stream_ or tcp_, whichever runs
  beast::flat_buffer buffer_;
  bhttp::response_parser<bhttp::buffer_body> parser_;
};

namespace {

class ExchangeReader final : public ByteReader {
 public:
  ExchangeReader(std::unique_ptr<BlockingHttpClient::Impl::Exchange> exchange, std::uint64_t limit)
      : exchange_(std::move(exchange)), limit_(limit) {}
  std::expected<std::size_t, HttpError> read(std::span<std::uint8_t> out) override {
    // One byte beyond the bound is asked for, so that a body just over it is noticed.
    const std::uint64_t room = limit_ - std::min(limit_, read_) + 1;
    if (out.size() > room) out = out.first(static_cast<std::size_t>(room));
    auto got = exchange_->read_body(out);
    if (!got) return got;
    read_ += *got;
    if (read_ > limit_) return std::unexpected(HttpError{fmt::format("the response body exceeds {} bytes", limit_)});
    return got;
  }

 private:
  std::unique_ptr<BlockingHttpClient::Impl::Exchange> exchange_;
  std::uint64_t limit_;
  std::uint64_t read_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<BlockingHttpClient::Impl::Exchange>, HttpError> BlockingHttpClient::Impl::open(
    const Target& target) const {
  if (!target.tls && !options.allow_plain_http) return std::unexpected(HttpError{"plain HTTP is refused"});
  auto exchange = std::make_unique<Exchange>(tls, options.io_timeout);
  if (options.opener) {
    auto fd = options.opener(target.host, target.port, options.connect_timeout);
    if (!fd) return std::unexpected(HttpError{"connecting failed: " + fd.error()});
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      ::close(*fd);
      return std::unexpected(HttpError{"connecting failed: the opened stream is not a socket"});
    }
    error_code ec;
    exchange->tcp().socket().assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
    if (ec) {
      ::close(*fd);
      return std::unexpected(HttpError{"connecting failed: " + ec.message()});
    }
  } else {
    tcp::resolver resolver(exchange->ioc());
    tcp::resolver::results_type found;
    error_code rec = net::error::would_block;
    resolver.async_resolve(target.host, std::to_string(target.port), [&](error_code ec, tcp::resolver::results_type r) {
      rec = ec;
      found = std::move(r);
    });
    exchange->ioc().restart();
    exchange->ioc().run();
    if (rec) return std::unexpected(HttpError{"resolving the host failed: " + rec.message()});
    const auto cec = exchange->run([&](auto h) { exchange->tcp().async_connect(found, h); }, options.connect_timeout);
    if (cec) return std::unexpected(HttpError{"connecting failed: " + cec.message()});
  }
  error_code ignored;
  exchange->tcp().socket().set_option(tcp::no_delay(true), ignored);
  if (target.tls) {
    if (auto shaken = exchange->start_tls(target.host); !shaken) return std::unexpected(std::move(shaken.error()));
  }
  return exchange;
}

std::expected<std::unique_ptr<BlockingHttpClient::Impl::Exchange>, HttpError> BlockingHttpClient::Impl::send(
    const HttpRequest& request, const Target& target, ByteReader* body_reader,
    std::optional<std::uint64_t> content_length) const {
  auto exchange = open(target);
  if (!exchange) return std::unexpected(std::move(exchange.error()));
  auto& ex = **exchange;

  bhttp::request<bhttp::empty_body> head{request.method == "GET" ? bhttp::verb::get : bhttp::verb::post,
                                         target.path_and_query, 11};
  head.set(bhttp::field::host, target.host_header);
  for (const auto& [name, value] : request.headers) {
    if (lower_equal(name, "host") || lower_equal(name, "content-length") || lower_equal(name, "connection") ||
        lower_equal(name, "transfer-encoding"))
      continue;
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return std::unexpected(HttpError{"a request header holds a line break"});
    head.set(name, value);
  }
  head.set(bhttp::field::connection, "close");
  const std::uint64_t length = content_length ? *content_length : (request.body ? request.body->size() : 0);
  if (request.method != "GET" || length > 0) head.set(bhttp::field::content_length, std::to_string(length));

  bhttp::request_serializer<bhttp::empty_body> serializer(head);
  const auto wrote = ex.with_stream(
      [&](auto& s, auto runner) { return runner([&](auto h) { bhttp::async_write_header(s, serializer, h); }); });
  if (wrote) return std::unexpected(HttpError{"sending the request failed: " + wrote.message()});

  const auto write_bytes = [&](std::span<const std::uint8_t> bytes) {
    return ex.with_stream([&](auto& s, auto runner) {
      return runner([&](auto h) { net::async_write(s, net::buffer(bytes.data(), bytes.size()), h); });
    });
  };
  if (body_reader != nullptr) {
    std::vector<std::uint8_t> chunk(kChunk);
    std::uint64_t sent = 0;
    while (sent < length) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - sent));
      auto got = body_reader->read(std::span(chunk).first(want));
      if (!got) return std::unexpected(HttpError{"reading the upload body failed: " + got.error().text});
      if (*got == 0) return std::unexpected(HttpError{"the upload body ended before its content length"});
      if (const auto ec = write_bytes(std::span(chunk).first(*got)))
        return std::unexpected(HttpError{"sending the request body failed: " + ec.message()});
      sent += *got;
    }
  } else if (request.body && !request.body->empty()) {
    for (std::size_t at = 0; at < request.body->size(); at += kChunk) {
      const auto n = std::min(kChunk, request.body->size() - at);
      if (const auto ec = write_bytes(std::span(*request.body).subspan(at, n)))
        return std::unexpected(HttpError{"sending the request body failed: " + ec.message()});
    }
  }
  if (auto header = ex.read_header(); !header) return std::unexpected(std::move(header.error()));
  return exchange;
}

std::expected<std::unique_ptr<BlockingHttpClient::Impl::Exchange>, HttpError> BlockingHttpClient::Impl::send_following(
    HttpRequest request, std::string* final_url) const {
  auto target = parse_target(request.url);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string first_host = target->host;
  for (std::size_t hop = 0;; ++hop) {
    auto exchange = send(request, *target, nullptr, std::nullopt);
    if (!exchange) return exchange;
    if (final_url) *final_url = request.url;
    const auto status = (*exchange)->status();
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || request.method != "GET") return exchange;
    const auto location = (*exchange)->parser().get()[bhttp::field::location];
    if (location.empty()) return exchange;
    if (hop >= options.max_redirects) return std::unexpected(HttpError{"too many redirects"});
    auto next = parse_target(resolve_location(*target, std::string_view(location.data(), location.size())));
    if (!next) return std::unexpected(HttpError{"the redirect's location is unusable: " + next.error().text});
    if (target->tls && !next->tls) return std::unexpected(HttpError{"a redirect from https to plain http is refused"});
    const bool allowed =
        options.redirect_policy ? options.redirect_policy(first_host, next->host) : next->host == first_host;
    if (!allowed) return std::unexpected(HttpError{"a redirect to the host " + next->host + " is refused"});
    request.url = resolve_location(*target, std::string_view(location.data(), location.size()));
    target = std::move(next);
  }
}

std::expected<HttpResponse, HttpError> BlockingHttpClient::Impl::read_whole(Exchange& exchange,
                                                                            std::uint64_t limit) const {
  HttpResponse response;
  response.status_code = exchange.status();
  const bool success = response.status_code >= 200 && response.status_code <= 299;
  const std::uint64_t bound = success ? limit : std::min<std::uint64_t>(limit, kErrorBodyLimit);
  if (const auto declared = exchange.parser().content_length(); success && declared && *declared > bound)
    return std::unexpected(HttpError{fmt::format("the response body exceeds {} bytes", bound)});
  std::vector<std::uint8_t> chunk(kChunk);
  for (;;) {
    const std::uint64_t room = bound - std::min<std::uint64_t>(bound, response.body.size()) + (success ? 1 : 0);
    if (room == 0) break;
    auto got =
        exchange.read_body(std::span(chunk).first(static_cast<std::size_t>(std::min<std::uint64_t>(room, kChunk))));
    if (!got) {
      if (success) return std::unexpected(std::move(got.error()));
      break;  // an error body is what could be read
    }
    if (*got == 0) break;
    response.body.insert(response.body.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    if (success && response.body.size() > bound)
      return std::unexpected(HttpError{fmt::format("the response body exceeds {} bytes", bound)});
  }
  return response;
}

RedirectPolicy redirect_within_domains(std::vector<std::string> domains) {
  for (auto& d : domains) d = lower(d);
  return [domains = std::move(domains)](std::string_view from, std::string_view to) {
    if (from == to) return true;
    return std::ranges::any_of(domains, [&](const std::string& d) {
      return to == d || (to.size() > d.size() && to.ends_with(d) && to[to.size() - d.size() - 1] == '.');
    });
  };
}

std::expected<std::shared_ptr<BlockingHttpClient>, HttpError> BlockingHttpClient::create(
    std::shared_ptr<zadazi::runtime::Runtime> runtime, BlockingHttpOptions options) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  error_code ec;
  if (options.pem_roots.empty()) {
    tls->set_default_verify_paths(ec);
    if (ec) return std::unexpected(HttpError{"the system's trust store could not be read: " + ec.message()});
  } else {
    for (const auto& pem : options.pem_roots) {
      tls->add_certificate_authority(net::buffer(pem), ec);
      if (ec) return std::unexpected(HttpError{"a trust root could not be read: " + ec.message()});
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->runtime = std::move(runtime);
  impl->options = std::move(options);
  impl->tls = std::move(tls);
  return std::make_shared<BlockingHttpClient>(std::move(impl));
}

BlockingHttpClient::BlockingHttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlockingHttpClient::~BlockingHttpClient() = default;

std::expected<HttpResponse, HttpError> BlockingHttpClient::Impl::execute(const HttpRequest& request) const {
  if (request.method != "GET" && request.method != "POST")
    return std::unexpected(HttpError{"Unsupported HTTP method: " + request.method});
  auto exchange = send_following(request);
  if (!exchange) return std::unexpected(std::move(exchange.error()));
  return read_whole(**exchange, limit_of(request));
}

std::expected<HttpResponse, HttpError> BlockingHttpClient::execute_blocking(const HttpRequest& request) {
  return impl_->execute(request);
}

zadazi::runtime::Task<std::expected<HttpResponse, HttpError>> BlockingHttpClient::execute(HttpRequest request) {
  // The job holds the state it needs, not this object, which may go while the job runs.
  auto impl = impl_;
  // Named, not a temporary inside the co_await: g++ 12 destroys such a lambda's captures twice.
  auto job = [impl, request = std::move(request)]() { return impl->execute(request); };
  auto done = co_await zadazi::runtime::run_blocking(*impl->runtime, std::move(job));
  if (!done)
    co_return std::unexpected(HttpError{"blocking task failed to complete (closure panic or runtime shutdown)"});
  co_return std::move(*done);
}

std::expected<StreamingHttpResponse, HttpError> BlockingHttpClient::execute_streaming(HttpRequest request) {
  if (request.method != "GET") return std::unexpected(HttpError{"Streaming only supports GET, got: " + request.method});
  StreamingHttpResponse response;
  auto exchange = impl_->send_following(std::move(request), &response.final_url);
  if (!exchange) return std::unexpected(std::move(exchange.error()));
  response.status_code = (*exchange)->status();
  const auto& fields = (*exchange)->parser().get();
  if (auto type = fields.find(bhttp::field::content_type); type != fields.end())
    response.content_type = std::string(type->value());
  response.body = std::make_unique<ExchangeReader>(std::move(*exchange), impl_->options.max_response_body);
  return response;
}

std::expected<HttpResponse, HttpError> BlockingHttpClient::execute_streaming_upload(HttpRequest request,
                                                                                    ByteReader& body_reader,
                                                                                    std::uint64_t content_length) {
  if (request.method != "POST")
    return std::unexpected(HttpError{"Upload streaming only supports POST, got: " + request.method});
  auto target = parse_target(request.url);
  if (!target) return std::unexpected(std::move(target.error()));
  auto exchange = impl_->send(request, *target, &body_reader, content_length);
  if (!exchange) return std::unexpected(std::move(exchange.error()));
  return impl_->read_whole(**exchange, impl_->limit_of(request));
}

}  // namespace orvalis::http
