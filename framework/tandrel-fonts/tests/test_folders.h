// Test helper: a private font folder holding links to installed font files, so each test sees exactly the
// faces it names.
#pragma once

#include <gtest/gtest.h>
#include <velmora_test/temp_dir.h>

#include <filesystem>
#include <initializer_list>
#include <string>

namespace tandrel::fonts::testing {

inline const std::filesystem::path kNoto = "/usr/share/fonts/truetype/noto";
inline const std::filesystem::path kDejaVu = "/usr/share/fonts/truetype/dejavu";
inline const std::filesystem::path kCjk = "/usr/share/fonts/opentype/noto";
inline const std::filesystem::path kInterVf = "/usr/share/fonts/truetype/inter-vf";

class FontFolder {
 public:
  FontFolder(std::initializer_list<std::filesystem::path> files) {
    for (const auto& f : files) add(f);
  }
  // Links `file` into the folder (or a sub-folder of it) under its own name.
  void add(const std::filesystem::path& file, const std::filesystem::path& sub = {}) {
    auto dir = dir_.path() / sub;
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(file, dir / file.filename());
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  velmora_test::TempDir dir_;
};

}  // namespace tandrel::fonts::testing
