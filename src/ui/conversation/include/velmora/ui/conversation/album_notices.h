// Which messages open a bubble group, the pin notice's text and the text copied from a message selection.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/archive/records.h"

namespace velmora::app {
class App;
}

namespace velmora::ui::conversation {

// The indexes of the messages that start a bubble group: every one in selection mode, else each one that
// does not join the album before it.
[[nodiscard]] std::vector<std::size_t> album_group_starts(std::span<const archive::StoredMessage> messages,
                                                          bool selection_mode);

using Translate = std::function<std::string(std::string_view)>;
using NameLookup = std::function<std::string(std::string_view sender)>;
// "You pinned a message", "{} pinned a message" with the pinner's name, else "A message was pinned".
[[nodiscard]] std::string pinned_notice_text(const archive::PinnedMessageRow& pin, const Translate& translate,
                                             const NameLookup& name);

// The copy lines of the open chat's selected messages in list order, one per line; none without a selection
// in the open chat or when no selected message gives a text.
[[nodiscard]] std::optional<std::string> selected_messages_text(const app::App& app);

}  // namespace velmora::ui::conversation
