// Font files from the machine's folders are outside input: every reader of the scans must survive them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tandrel/fonts/sfnt.h"
#include "tandrel/fonts/system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tandrel::fonts;
  std::span<const uint8_t> bytes(data, size);
  for (uint32_t index : sfnt::face_indices(bytes)) {
    auto face = sfnt::Face::open(bytes, index);
    if (!face) continue;
    (void)face->name(16);
    (void)face->name(1);
    (void)face->style();
    (void)face->weight();
    (void)face->axes();
    (void)face->code_page_range1();
    (void)system::face_centre(bytes, index);
    (void)system::variations_for(bytes, index, FontWeight::Semibold);
  }
  system::scan::CandidateMap map;
  system::scan::score_font_bytes(bytes, "fuzz.ttf", "jp", map);
  return 0;
}
