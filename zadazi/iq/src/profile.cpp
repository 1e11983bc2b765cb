#include "zadazi/iq/profile.h"

#include "zadazi/binary/attr_parser.h"

namespace zadazi::iq {

using binary::Node;
using binary::NodeBuilder;

namespace {

std::optional<std::string> attr_string(const Node& n, std::string_view key) {
  const auto* v = n.attr(key);
  if (v == nullptr) return std::nullopt;
  return v->as_str().str();
}

ProfilePictureLookup absent(const ProfilePictureRequest& request) {
  return ProfilePictureLookup{
      request.existing_id ? ProfilePictureLookup::Kind::Unchanged : ProfilePictureLookup::Kind::NoPicture, {}};
}

std::unexpected<ProfilePictureError> picture_error(std::string text) {
  return std::unexpected(ProfilePictureError(base::make_error("{}", text)));
}

}  // namespace

InfoQuery build_profile_picture_request(const ProfilePictureRequest& r) {
  const std::string_view type = r.picture_type == PictureType::Preview ? "preview" : "image";
  NodeBuilder picture("picture");
  InfoQuery q;
  if (r.is_parent_group) {
    picture.attr_jid_core("parent_group_jid", r.jid).attr_str_core("type", type).attr_str_core("query", "url");
    if (r.existing_id) picture.attr_str_core("id", *r.existing_id);
    q = InfoQuery::new_get("w:g2", r.jid, std::vector<Node>{picture.build()});
  } else {
    picture.attr_str_core("type", type).attr_str_core("query", "url");
    if (r.existing_id) picture.attr_str_core("id", *r.existing_id);
    if (r.common_gid) picture.attr_jid_core("common_gid", *r.common_gid);
    if (r.invite) picture.attr_str_core("invite", *r.invite);
    if (r.persona_id) picture.attr_str_core("persona_id", *r.persona_id);
    if (r.tctoken) picture.children({NodeBuilder("tctoken").bytes_content(*r.tctoken).build()});
    q = InfoQuery::new_get("w:profile:picture", server_address(), std::vector<Node>{picture.build()})
            .with_target(r.jid);
  }
  q.timeout = r.timeout;
  return q;
}

std::expected<ProfilePictureLookup, ProfilePictureError> parse_profile_picture_response(
    const Node& reply, const ProfilePictureRequest& request) {
  const Node* container = reply.child_by_tag("pictures");
  const Node* picture = (container != nullptr ? *container : reply).child_by_tag("picture");
  if (picture == nullptr) return absent(request);
  if (const Node* error = picture->child_by_tag("error")) {
    const std::string code = attr_string(*error, "code").value_or("0");
    if (code == "404") return ProfilePictureLookup{ProfilePictureLookup::Kind::NoPicture, {}};
    if (code == "401" || code == "403") return ProfilePictureLookup{ProfilePictureLookup::Kind::NotAuthorized, {}};
    if (code == "429") {
      ServerErrorCode server;
      server.code = 429;
      server.text = attr_string(*error, "text").value_or("");
      server.error_type = attr_string(*error, "type");
      binary::AttrParser p(*error);
      if (auto backoff = p.optional_u64("backoff"); backoff && *backoff <= UINT32_MAX)
        server.backoff = static_cast<std::uint32_t>(*backoff);
      return std::unexpected(ProfilePictureError(std::move(server)));
    }
    return picture_error("Profile picture error " + code + ": " +
                         attr_string(*error, "text").value_or("unknown error"));
  }
  if (auto status = attr_string(*picture, "status"); status && status->size() == 3) {
    if (*status == "304") return ProfilePictureLookup{ProfilePictureLookup::Kind::Unchanged, {}};
    if (*status == "204") return ProfilePictureLookup{ProfilePictureLookup::Kind::NoPicture, {}};
    if (*status == "500") return picture_error("Profile picture server error: status 500");
    if (*status == "405") return picture_error("Profile picture not allowed: status 405");
  }
  auto id = attr_string(*picture, "id");
  auto url = attr_string(*picture, "url");
  if (!id || !url) return absent(request);
  return ProfilePictureLookup{ProfilePictureLookup::Kind::Found,
                              ProfilePicture{std::move(*id), std::move(*url), attr_string(*picture, "direct_path"),
                                             attr_string(*picture, "hash")}};
}

InfoQuery build_set_picture_request(const SetPictureRequest& r) {
  Node::Content content;
  if (r.picture)
    content =
        std::vector<Node>{NodeBuilder("picture").attr_str_core("type", "image").bytes_content(*r.picture).build()};
  InfoQuery q = InfoQuery::create("w:profile:picture", server_address(), std::move(content));
  if (r.target) q = std::move(q).with_target(*r.target);
  return q;
}

std::expected<std::string, base::DynError> parse_set_picture_response(const Node& reply,
                                                                      const SetPictureRequest& request) {
  const Node* picture = reply.child_by_tag("picture");
  const auto id = picture == nullptr ? std::nullopt : attr_string(*picture, "id");
  if (!request.picture) return id.value_or(std::string());
  if (picture == nullptr) return std::unexpected(base::make_error("Set picture response missing 'picture' child"));
  if (!id) return std::unexpected(base::make_error("Set picture response missing 'id' attribute"));
  return *id;
}

InfoQuery build_status_text_request(std::string_view text) {
  return InfoQuery::create("status", server_address(),
                           std::vector<Node>{NodeBuilder("status").text_content(text).build()});
}

InfoQuery build_remove_companion_device_request(const binary::Jid& device) {
  InfoQuery q = InfoQuery::create("md", server_address(),
                                  std::vector<Node>{NodeBuilder("remove-companion-device")
                                                        .attr_jid_core("jid", device)
                                                        .attr_str_core("reason", "user_initiated")
                                                        .build()});
  q.timeout = std::chrono::seconds(3);
  return q;
}

}  // namespace zadazi::iq
