// NodeParseError: a reply or notification that lacks a required child or attribute.
#pragma once

#include <cstdint>
#include <string>

namespace zadazi::iq {

struct NodeParseError {
  enum class Kind : std::uint8_t { MissingChild, MissingAttribute };
  Kind kind = Kind::MissingChild;
  std::string name;  // the child's tag, or the attribute's name

  static NodeParseError missing_child(std::string tag) { return {Kind::MissingChild, std::move(tag)}; }
  static NodeParseError missing_attribute(std::string name) { return {Kind::MissingAttribute, std::move(name)}; }

  // "<list> child not found", "missing required attribute id"
  std::string message() const;
  // MissingChild { tag: "list" }, MissingAttribute { name: "id" }
  std::string debug_string() const;
  friend bool operator==(const NodeParseError&, const NodeParseError&) = default;
};

}  // namespace zadazi::iq
