// The keys of a stored document content object, as the archive's reader turns them into field identifiers.
#pragma once

#include <cstdint>
#include <string_view>

namespace message_schema {

// In the order the writer emits them; kOther marks a key whose value is read and discarded, so a stored object
// carrying keys of a later version still reads.
enum class DocumentField : std::uint8_t { kMedia = 0, kFileName = 1, kCaption = 2, kPages = 3, kOther = 4 };

// Byte for byte and case-sensitive: a key differing only in case or blanks is another key.
[[nodiscard]] constexpr DocumentField document_field(std::string_view key) {
  switch (key.size()) {
    case 5:
      if (key == "media") return DocumentField::kMedia;
      if (key == "pages") return DocumentField::kPages;
      break;
    case 7:
      if (key == "caption") return DocumentField::kCaption;
      break;
    case 9:
      if (key == "file_name") return DocumentField::kFileName;
      break;
    default:
      break;
  }
  return DocumentField::kOther;
}

}  // namespace message_schema
