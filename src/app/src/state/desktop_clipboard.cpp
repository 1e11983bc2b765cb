#include "velmora/app/state/desktop_clipboard.h"

#include <fmt/core.h>

#include "platform/gui/image/decode.h"
#include "platform/log/log.h"
#include "platform/os/x11_clipboard.h"
#include "velmora/app/launch_target.h"

namespace velmora::app {
namespace {

class DesktopClipboard final : public ClipboardAccess {
 public:
  explicit DesktopClipboard(std::unique_ptr<platform::os::X11Clipboard> x) : x_(std::move(x)) {}

  std::optional<ClipboardAttachment> read_attachment(bool paste_event_present) override {
    std::string files_reason, picture_reason;
    if (auto list = x_->read("text/uri-list")) {
      auto files = files_of_uri_list(std::string_view(reinterpret_cast<const char*>(list->data()), list->size()));
      if (!files.empty()) {
        ClipboardAttachment out;
        out.files = std::move(files);
        return out;
      }
      files_reason = "copied files, none found on disk";
    } else {
      files_reason = list.error();
    }
    if (auto png = x_->read("image/png")) {
      auto image = platform::gui::image::decode_image(*png);
      if (image && image->width() > 0 && image->height() > 0) {
        auto rgba = std::make_shared<std::vector<std::uint8_t>>(image->pixels.size() * 4);
        for (std::size_t i = 0; i < image->pixels.size(); ++i) image->pixels[i].to_srgba_unmultiplied(&(*rgba)[i * 4]);
        ClipboardAttachment out;
        out.picture = {static_cast<std::uint32_t>(image->width()), static_cast<std::uint32_t>(image->height()),
                       std::move(rgba)};
        return out;
      }
      picture_reason = image ? "the picture is empty" : std::string(platform::gui::image::message(image.error()));
    } else {
      picture_reason = png.error();
    }
    if (!paste_event_present) {
      platform::log::info(kAppLogTarget, "Ctrl+V found nothing to attach: no copied files ({}), no picture ({})",
                          files_reason, picture_reason);
    }
    return std::nullopt;
  }

  std::expected<void, std::string> write_image(const backend::HeldPicture& picture) override {
    if (!picture.rgba || picture.rgba->size() != std::size_t{picture.width} * picture.height * 4)
      return std::unexpected(std::string("the picture is empty"));
    const auto image =
        platform::gui::ColorImage::from_rgba_unmultiplied({picture.width, picture.height}, *picture.rgba);
    auto png = platform::gui::image::encode_png(image);
    if (!png) return std::unexpected(std::string(platform::gui::image::message(png.error())));
    return x_->offer({{"image/png", std::move(*png)}});
  }

 private:
  std::unique_ptr<platform::os::X11Clipboard> x_;
};

}  // namespace

std::vector<std::filesystem::path> files_of_uri_list(std::string_view list) {
  std::vector<std::filesystem::path> out;
  while (!list.empty()) {
    const auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || !line.starts_with("file://")) continue;
    std::string_view rest = line.substr(7);
    if (!rest.starts_with('/')) {
      if (!rest.starts_with("localhost/")) continue;
      rest.remove_prefix(9);
    }
    std::filesystem::path path(percent_decode_lossy(rest));
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) out.push_back(std::move(path));
  }
  return out;
}

std::shared_ptr<ClipboardAccess> make_desktop_clipboard() {
  auto x = platform::os::X11Clipboard::open();
  if (!x) {
    platform::log::info(kAppLogTarget, "the clipboard's pictures and files are not available: {}", x.error());
    return nullptr;
  }
  return std::make_shared<DesktopClipboard>(std::move(*x));
}

}  // namespace velmora::app
