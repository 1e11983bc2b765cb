// The application's clipboard beyond text on this desktop: copied files (a text/uri-list of file URIs, kept
// when they exist) or else a picture (PNG, decoded to RGBA), and pictures written as PNG. None when the
// display cannot be reached.
#pragma once

#include <memory>

#include "velmora/app/state/app.h"

namespace velmora::app {

[[nodiscard]] std::shared_ptr<ClipboardAccess> make_desktop_clipboard();

// The existing files named by a text/uri-list: "file://" URIs with a local or empty host, percent-decoded;
// comment lines and other schemes are skipped.
[[nodiscard]] std::vector<std::filesystem::path> files_of_uri_list(std::string_view list);

}  // namespace velmora::app
