#include "zadazi/iq/node_parse_error.h"

#include <fmt/format.h>

#include "zadazi/base/error.h"

namespace zadazi::iq {

std::string NodeParseError::message() const {
  if (kind == Kind::MissingChild) return fmt::format("<{}> child not found", name);
  return fmt::format("missing required attribute {}", name);
}

std::string NodeParseError::debug_string() const {
  std::string out;
  if (kind == Kind::MissingChild) {
    base::DebugStruct(out, "MissingChild").field("tag", base::quoted(name)).finish();
  } else {
    base::DebugStruct(out, "MissingAttribute").field("name", base::quoted(name)).finish();
  }
  return out;
}

}  // namespace zadazi::iq
