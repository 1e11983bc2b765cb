#include "platform/gui/testing/screenshot.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/gui/image/decode.h"

namespace platform::gui::testing {
namespace {

void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

ScreenshotComparison compare_with_reference(const ColorImage& shot, const std::filesystem::path& reference,
                                            const std::filesystem::path& artifacts, const std::string& name,
                                            bool allow_update, ScreenshotTolerance tolerance) {
  ScreenshotComparison out;
  auto png = image::encode_png(shot);
  if (!png) {
    out.message = "cannot encode the screenshot";
    return out;
  }
  write_file(artifacts / (name + ".png"), *png);
  if (allow_update && std::getenv("VELMORA_UPDATE_REFERENCE") != nullptr) write_file(reference, *png);
  auto ref_bytes = read_file(reference);
  write_file(artifacts / (name + "_reference.png"), ref_bytes);
  auto ref = image::decode_image(ref_bytes);
  if (!ref) {
    out.message = "missing or unreadable reference " + reference.string();
    return out;
  }
  if (ref->size != shot.size) {
    out.message = "reference size differs";
    return out;
  }
  ColorImage diff = ColorImage::filled(shot.size, Color32::black());
  for (size_t i = 0; i < shot.pixels.size(); ++i) {
    const Color32 a = shot.pixels[i], b = ref->pixels[i];
    int d = std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b), std::abs(a.a - b.a)});
    out.worst = std::max(out.worst, d);
    if (d > tolerance.channel_threshold) {
      ++out.off_pixels;
      diff.pixels[i] = Color32::from_rgb(255, 0, 0);
    }
  }
  if (auto d = image::encode_png(diff)) write_file(artifacts / (name + "_diff.png"), *d);
  out.matches = double(out.off_pixels) <= tolerance.max_off_fraction * double(shot.pixels.size());
  if (!out.matches) {
    out.message = std::to_string(out.off_pixels) + " pixels off by more than " +
                  std::to_string(tolerance.channel_threshold) + "; worst " + std::to_string(out.worst) + "; see " +
                  (artifacts / (name + "_diff.png")).string();
  }
  return out;
}

}  // namespace platform::gui::testing
