#include "orvalis/send/stanza_children.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "message_schema/interactive.schema.h"
#include "message_schema/message.schema.h"

namespace orvalis::send {

namespace {

using message_schema::Message;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;

// The base of the privacy-mode time the server expects on business children.
constexpr std::uint64_t kPrivacyModeEpoch = 77980457;

const Message* wrapped(const message_schema::Box<message_schema::MessageWrapper>& w) {
  return w && w->message ? w->message.get() : nullptr;
}

// Follows field 31 and the wrappers 40, 37, 55, 59, 53, 58 until a pass changes nothing.
const Message& unwrap_for_biz(const Message& message) {
  const Message* m = &message;
  for (bool changed = true; changed;) {
    changed = false;
    if (m->field31 && m->field31->message) {
      m = m->field31->message.get();
      changed = true;
    }
    for (const auto* box : {&m->wrapper_40, &m->view_once_wrapper_37, &m->view_once_wrapper_55,
                            &m->view_once_wrapper_59, &m->wrapper_53, &m->wrapper_58}) {
      if (const Message* inner = wrapped(*box)) {
        m = inner;
        changed = true;
      }
    }
  }
  return *m;
}

std::optional<std::string_view> native_flow_name(std::string_view button) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNames{{
      {"payment_info", "payment_info"},
      {"review_order", "order_status"},
      {"order_status", "order_status"},
      {"review_and_pay", "order_details"},
      {"payment_status", "payment_status"},
      {"payment_method", "payment_method"},
      {"payment_reminder", "payment_reminder"},
  }};
  for (const auto& [from, to] : kNames)
    if (from == button) return to;
  return std::nullopt;
}

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

bool has_visible_content(const message_schema::InteractiveMessage& im) {
  if (im.body && non_empty(im.body->field1)) return true;
  if (im.footer && non_empty(im.footer->text)) return true;
  return im.header && (non_empty(im.header->title) || im.header->image);
}

std::string reserved_text(std::string_view tag) {
  return "extra stanza child <" + std::string(tag) + "> is reserved by the send pipeline";
}
std::string conflict_text(std::string_view tag) {
  return "extra stanza child <" + std::string(tag) + "> conflicts with the one this send derives from the message";
}

}  // namespace

std::optional<Node> build_biz_node(const Message& message, std::uint64_t now_seconds) {
  const Message& inner = unwrap_for_biz(message);
  if (!inner.interactive_message) return std::nullopt;
  const auto& im = *inner.interactive_message;

  enum class Form { Named, Generic };
  Form form = Form::Generic;
  std::string_view named;
  const bool has_kind = im.field4 || im.field5 || im.button_list || im.carousel;
  if (!has_kind || im.field4) return std::nullopt;
  if (im.button_list && !im.button_list->buttons.empty()) {
    const auto& first = im.button_list->buttons.front();
    if (!first.name) return std::nullopt;
    if (auto mapped = native_flow_name(*first.name)) {
      form = Form::Named;
      named = *mapped;
    }
  } else if (!has_visible_content(im)) {
    return std::nullopt;
  }

  const std::string ts = now_seconds < kPrivacyModeEpoch ? "0" : std::to_string(now_seconds - kPrivacyModeEpoch);
  NodeBuilder biz("biz");
  biz.attr_str_core("actual_actors", "2").attr_str_core("host_storage", "2").attr_string_core("privacy_mode_ts", ts);
  if (form == Form::Named) {
    biz.attr_str_core("native_flow_name", named);
    return biz.build();
  }
  std::vector<Node> flow;
  flow.push_back(NodeBuilder("native_flow").attr_str_core("v", "9").attr_str_core("name", "mixed").build());
  std::vector<Node> children;
  children.push_back(NodeBuilder("interactive")
                         .attr_str_core("type", "native_flow")
                         .attr_str_core("v", "1")
                         .children(std::move(flow))
                         .build());
  children.push_back(NodeBuilder("quality_control").attr_str_core("source_type", "third_party").build());
  return biz.children(std::move(children)).build();
}

std::expected<std::vector<Node>, zadazi::base::DynError> assemble_derived_children(const zadazi::binary::Jid& recipient,
                                                                                   std::optional<Node> meta,
                                                                                   std::optional<Node> biz,
                                                                                   std::vector<Node> extra) {
  if (!meta && !biz) return extra;
  const bool bot = biz && recipient.server != zadazi::binary::JidServer::Group && biz->attr("native_flow_name");
  if (biz) {
    for (const auto& n : extra)
      if (n.tag.view() == "biz") return std::unexpected(zadazi::base::make_error(conflict_text("biz")));
    if (bot)
      for (const auto& n : extra)
        if (n.tag.view() == "bot") return std::unexpected(zadazi::base::make_error(conflict_text("bot")));
  }
  std::vector<Node> out;
  out.reserve(extra.size() + 3);
  if (meta) out.push_back(std::move(*meta));
  if (bot) out.push_back(NodeBuilder("bot").attr_str_core("biz_bot", "1").build());
  if (biz) out.push_back(std::move(*biz));
  for (auto& n : extra) out.push_back(std::move(n));
  return out;
}

std::expected<void, zadazi::base::DynError> check_reserved_extra_children(std::span<const Node> extra) {
  for (const auto& n : extra) {
    const auto tag = n.tag.view();
    if (tag == "enc" || tag == "plaintext" || tag == "participants" || tag == "device-identity")
      return std::unexpected(zadazi::base::make_error(reserved_text(tag)));
  }
  return {};
}

}  // namespace orvalis::send
