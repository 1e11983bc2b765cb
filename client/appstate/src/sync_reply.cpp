#include "orvalis/appstate/sync_reply.h"

#include <fmt/format.h>
#include <zadazi/binary/attr_parser.h>

#include <charconv>

#include "message_schema/app_state_entries.h"
#include "message_schema/external_blob.schema.h"

namespace orvalis::appstate {

using zadazi::base::DynError;
using zadazi::binary::Node;
using RefusalKind = client::PatchSyncError::Kind;

namespace {

std::uint16_t error_code(const Node& error) {
  std::string text = "0";
  if (auto code = error.attr_string_owned("code")) text = std::string(code->view());
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

}  // namespace

std::string refusal_display(const client::PatchSyncError& e) {
  switch (e.kind) {
    case RefusalKind::Conflict:
      return fmt::format("conflict (has_more={})", e.has_more);
    case RefusalKind::Fatal:
      return fmt::format("fatal error {}: {}", e.code, e.text);
    case RefusalKind::Retry:
      break;
  }
  return fmt::format("retryable error {}: {}", e.code, e.text);
}

Node build_sync_request(const std::vector<CollectionAsk>& asks) {
  Node sync("sync");
  std::vector<Node> collections;
  collections.reserve(asks.size());
  for (const auto& ask : asks) {
    Node c("collection");
    c.attrs.insert_str("name", zadazi::appstate::collection_name(ask.name).value_or(""));
    c.attrs.insert_str("return_snapshot", ask.return_snapshot ? "true" : "false");
    c.attrs.insert_str("version", std::to_string(ask.version));
    collections.push_back(std::move(c));
  }
  sync.content = std::move(collections);
  return sync;
}

std::expected<CollectionSyncResult, DynError> parse_collection_node(const Node& collection) {
  zadazi::binary::AttrParser attrs(collection);
  const auto name = attrs.attr_string("name");
  if (!name) return std::unexpected(zadazi::base::make_error("collection missing 'name' attribute"));
  CollectionSyncResult out;
  out.has_more_patches = attrs.optional_bool("has_more_patches", false).value_or(false);
  const auto type = attrs.attr_string("type");
  if (type && type->view() == "error") {
    if (const auto* error = collection.child_by_tag("error")) {
      const auto code = error_code(*error);
      std::string text;
      if (auto t = error->attr_string_owned("text")) text = std::string(t->view());
      if (code == 409) {
        out.outcome = client::PatchSyncError{RefusalKind::Conflict, out.has_more_patches, 0, {}};
      } else {
        out.outcome = client::PatchSyncError{code == 400 || code == 404 ? RefusalKind::Fatal : RefusalKind::Retry,
                                             false, code, std::move(text)};
      }
    } else {
      out.outcome = client::PatchSyncError{RefusalKind::Retry, false, 0, "missing <error> child"};
    }
  }
  if (auto finished = attrs.finish(); !finished) return std::unexpected(DynError(std::move(finished).error()));
  bool unreadable_snapshot = false;
  if (const auto* snapshot = collection.child_by_tag("snapshot")) {
    const auto* bytes = snapshot->bytes();
    auto reference = bytes ? message_schema::ExternalBlobReference::decode(*bytes)
                           : std::expected<message_schema::ExternalBlobReference, message_schema::DecodeError>(
                                 std::unexpected(message_schema::DecodeError{}));
    if (reference) {
      out.snapshot_reference = std::move(*reference);
    } else {
      unreadable_snapshot = true;
    }
  }
  if (const auto* patches = collection.child_by_tag("patches")) {
    if (const auto* list = patches->children()) {
      for (const auto& patch : *list) {
        const auto* bytes = patch.tag.view() == "patch" ? patch.bytes() : nullptr;
        if (!bytes) continue;
        auto decoded = message_schema::decode_app_state_payload(*bytes);
        if (!decoded)
          return std::unexpected(zadazi::base::make_error("failed to unmarshal patch: {}", decoded.error().message()));
        out.patches.push_back(std::move(*decoded));
      }
    }
  }
  if (!out.outcome && unreadable_snapshot) {
    out.outcome = client::PatchSyncError{RefusalKind::Retry, false, 0, "unreadable snapshot reference"};
  }
  out.name = zadazi::appstate::patch_name_from_name(name->view());
  return out;
}

std::expected<std::vector<CollectionSyncResult>, DynError> parse_sync_response(const Node& reply) {
  const Node* sync = reply.tag.view() == "sync" ? &reply : reply.child_by_tag("sync");
  if (!sync) return std::unexpected(zadazi::base::make_error("missing sync node in response"));
  std::vector<CollectionSyncResult> out;
  const auto* children = sync->children();
  if (!children) return out;
  for (const auto& child : *children) {
    if (child.tag.view() != "collection") continue;
    auto parsed = parse_collection_node(child);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    out.push_back(std::move(*parsed));
  }
  return out;
}

std::expected<CollectionSyncResult, DynError> parse_collection_response(const Node& reply) {
  const Node* sync = reply.child_by_tag("sync");
  const Node* collection = sync && sync->children() ? sync->child_by_tag("collection") : nullptr;
  if (!collection) return std::unexpected(zadazi::base::make_error("missing sync/collection"));
  return parse_collection_node(*collection);
}

}  // namespace orvalis::appstate
