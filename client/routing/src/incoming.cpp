#include "orvalis/routing/incoming.h"

#include <fmt/format.h>

#include <charconv>

#include "orvalis/requests/iq_request.h"
#include "orvalis/routing/ack_handling.h"
#include "platform/log/log.h"

namespace orvalis::client {

using handlers::StanzaTag;
using zadazi::binary::Node;
using zadazi::runtime::Task;

namespace {

constexpr std::string_view kRecv = "Client/Recv";
constexpr std::string_view kOfflineSync = "Client/OfflineSync";
constexpr std::string_view kNodeIo = "orvalis::client::node_io";

bool debug_enabled() { return platform::log::level_admitted(platform::log::Level::Debug); }

std::chrono::nanoseconds since(RouteLink& link, OfflineSyncProgress& p) {
  std::lock_guard lock(p.started_mutex);
  if (!p.started) return {};
  return link.route_runtime().now() - *p.started;
}

void offline_markers(RouteLink& link, const Node& ib) {
  const auto* children = ib.children();
  if (!children) return;
  auto& p = link.route_offline();
  if (const auto* preview = ib.child_by_tag("offline_preview")) {
    const auto* count_attr = preview->attr("count");
    const auto count = count_attr ? read_offline_count(count_attr->as_str().view()) : 0;
    if (count > 0) {
      p.total.store(count, std::memory_order_release);
      p.processed.store(0, std::memory_order_release);
      p.active.store(true, std::memory_order_release);
      {
        std::lock_guard lock(p.started_mutex);
        p.started = link.route_runtime().now();
      }
      platform::log::debug(kOfflineSync, "Sync STARTED: Expecting {} items.", count);
    } else {
      p.active.store(false, std::memory_order_release);
      platform::log::debug(kOfflineSync, "Sync COMPLETED: 0 items.");
    }
    return;
  }
  if (p.active.load(std::memory_order_acquire) && ib.child_by_tag("offline")) {
    const auto processed = p.processed.load(std::memory_order_acquire);
    platform::log::debug(kOfflineSync, "Sync COMPLETED: End marker received. Processed {} items in {}.", processed,
                         format_elapsed(since(link, p)));
    p.active.store(false, std::memory_order_release);
  }
}

void count_offline_item(RouteLink& link, const Node& node, std::optional<StanzaTag> tag, bool ordered_group) {
  auto& p = link.route_offline();
  if (!p.active.load(std::memory_order_acquire) || !node.attr("offline")) return;
  const auto processed = p.processed.fetch_add(1, std::memory_order_acq_rel) + 1;
  const auto total = p.total.load(std::memory_order_acquire);
  if (processed % 50 == 0 || processed == total)
    platform::log::trace(kOfflineSync, "Sync Progress: {}/{}", processed, total);
  const auto remaining = processed > total ? 0 : total - processed;
  link.route_note_offline_item(remaining, ordered_group || counts_as_offline_message(tag, node));
  if (processed >= total) {
    platform::log::debug(kOfflineSync, "Sync COMPLETED: Processed {} items in {}.", processed,
                         format_elapsed(since(link, p)));
    p.active.store(false, std::memory_order_release);
  }
}

void receive_log(const Node& node) {
  if (!debug_enabled()) return;
  if (node.tag.view() == "iq") {
    if (const auto* sync = node.child_by_tag("sync"); sync && sync->children()) {
      if (const auto* collection = sync->child_by_tag("collection")) {
        const auto* name = collection->attr("name");
        platform::log::debug(kRecv, "Received app state sync response for '{}' (hiding content).",
                             name ? std::string(name->as_str().view()) : std::string("<unknown>"));
        return;
      }
    }
  }
  platform::log::debug(kRecv, "{}", zadazi::binary::node_log_summary(node));
}

std::uint64_t current_generation(RouteLink& link) {
  const auto cell = link.route_generation_cell();
  return cell ? cell->load(std::memory_order_acquire) : 0;
}

bool generation_moved(RouteLink& link, const std::optional<std::uint64_t>& bound) {
  return bound && current_generation(link) != *bound;
}

Task<void> ordered_group(RouteLink& link, SharedReceived stanza) {
  bool own_flag = false;  // nobody reads it: the queue's worker routes the stanza later
  co_await link.route_handle_message(std::move(stanza), own_flag);
}

}  // namespace

std::uint64_t read_offline_count(std::string_view text) noexcept {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+' || text[0] == '-') return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return 0;
  return value;
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const double ns = static_cast<double>(elapsed.count());
  if (ns >= 1e9) return fmt::format("{:.2f}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{:.2f}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{:.2f}µs", ns / 1e3);
  return fmt::format("{:.2f}ns", ns);
}

bool counts_as_offline_message(std::optional<StanzaTag> tag, const Node& stanza) {
  if (!tag) return false;
  if (*tag == StanzaTag::Message) return true;
  if (*tag == StanzaTag::Status) return !is_newsletter_address(attr_address(stanza, "from"));
  return false;
}

Task<void> process_incoming_node(RouteLink& link, ReceivedNode received, ScopeRef scope) {
  if (scope_retired(scope)) co_return;
  auto& offline = link.route_offline();
  // Plain acknowledgements skip the shared allocation, the counters and the router.
  if (received.node.tag.view() == "ack" && !link.route_raw_stanzas() && !link.route_has_node_waiters() &&
      !offline.active.load(std::memory_order_acquire)) {
    if (debug_enabled()) platform::log::debug(kRecv, "{}", zadazi::binary::node_log_summary(received.node));
    auto owned = std::make_shared<const ReceivedNode>(std::move(received));
    resolve_ack_waiter(link.route_acks(), node_of(owned));
    co_return;
  }
  SharedReceived stanza = std::make_shared<const ReceivedNode>(std::move(received));
  const Node& node = stanza->node;
  const auto generation = current_generation(link);
  const auto tag = handlers::parse_stanza_tag(node.tag.view());
  const bool ordered = takes_ordered_group_path(link.route_group_notification_mode(), node);

  if (tag == StanzaTag::Ib) offline_markers(link, node);
  count_offline_item(link, node, tag, ordered);
  receive_log(node);
  if (link.route_raw_stanzas()) link.route_publish_raw(stanza);

  if (tag == StanzaTag::XmlStreamEnd) {
    if (link.route_expected_disconnect())
      platform::log::debug(kNodeIo, "Received <xmlstreamend/>, expected disconnect.");
    else
      platform::log::info(kNodeIo, "Received <xmlstreamend/> (server stream end); reconnecting.");
    link.route_notify_connection_shutdown();
    co_return;
  }
  if (link.route_has_node_waiters()) link.route_notify_node_waiters(node_of(stanza));
  if (is_iq_reply(node) && deliver_iq_reply(link.route_waiters(), node_of(stanza), [&link](const Node& reply) {
        link.route_acks().note_link_join_ack(reply);
      }))
    co_return;

  if (ordered) {
    (void)co_await run_in_scope(scope, generation, link.route_generation_cell(), ordered_group(link, stanza));
    co_return;
  }
  co_await route_node(link, std::move(stanza), std::move(scope), generation, tag);
}

Task<void> route_node(RouteLink& link, SharedReceived stanza, ScopeRef scope, std::uint64_t generation,
                      std::optional<StanzaTag> tag) {
  const Node& node = stanza->node;
  const bool ack_needed = needs_transport_ack(node, tag);
  bool withhold_ack = false;
  std::optional<std::uint64_t> bound;

  if (tag == StanzaTag::Notification) {
    auto capture = co_await link.route_capture_notification(stanza);
    if (capture.ended) co_return;
    bound = capture.generation;
  }

  const auto& interceptors = link.route_interceptors();
  const bool interceptable = !interceptors.empty() && tag != StanzaTag::Ack && tag != StanzaTag::Failure &&
                             tag != StanzaTag::StreamError && tag != StanzaTag::Success && !is_ping_request(node);
  bool intercepted = interceptable && interceptors.run(stanza);
  if (intercepted) {
    if (ack_needed && !scope_retired(scope) && !generation_moved(link, bound))
      co_await link.route_queue_transport_ack(stanza, scope);
  } else {
    if (generation_moved(link, bound)) co_return;
    bool unhandled = false;
    std::shared_ptr<const handlers::StanzaHandler> handler;
    const bool newsletter_status = tag == StanzaTag::Status && is_newsletter_address(attr_address(node, "from"));
    switch (tag.value_or(StanzaTag::Error)) {
      case StanzaTag::Ack:
        resolve_ack_waiter(link.route_acks(), node_of(stanza));
        break;
      case StanzaTag::Iq:
        co_await link.route_handle_iq(stanza);
        break;
      case StanzaTag::Message:
        if (is_status_broadcast(attr_address(node, "from"))) withhold_ack = true;
        co_await link.route_handle_message(stanza, withhold_ack);
        break;
      case StanzaTag::Notification:
        if (scope_retired(scope)) {
          withhold_ack = true;
        } else if (!co_await link.route_handle_notification(stanza, withhold_ack)) {
          withhold_ack = true;
        }
        break;
      case StanzaTag::Receipt:
        link.route_handle_receipt(stanza);
        break;
      case StanzaTag::Status:
        if (!newsletter_status) {
          co_await link.route_handle_message(stanza, withhold_ack);
          withhold_ack = true;
          break;
        }
        [[fallthrough]];
      default:
        handler = link.route_router().get(node.tag.view());
        unhandled = !handler || !co_await handler->handle(link.route_client(), stanza, withhold_ack);
        break;
    }
    if (unhandled) {
      platform::log::warn(kNodeIo, "Received unknown top-level node: {}", zadazi::binary::node_log_summary(node));
      if (node.attr("id") && node.attr("from")) {
        link.route_send_ack_for_stanza(stanza);
        withhold_ack = true;
      }
    }
    if (!withhold_ack && !scope_retired(scope) && !generation_moved(link, bound) && ack_needed)
      co_await link.route_queue_transport_ack(stanza, scope);
  }

  // An ordered group notification was message-like at intake too: its slot is freed here, or never.
  if (node.attr("offline") &&
      (counts_as_offline_message(tag, node) || takes_ordered_group_path(link.route_group_notification_mode(), node)))
    link.route_release_offline_item(generation);
}

}  // namespace orvalis::client
