// Test helpers: a private temporary folder per test, removed afterwards, and the fixed test key.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace orvalis::sqlite_storage::testing {

inline constexpr std::array<std::uint8_t, 32> kTestKey = {
    0x2D, 0xD2, 0x9C, 0xA8, 0x51, 0xE7, 0xB5, 0x6E, 0x46, 0x97, 0xB0, 0xE1, 0xF0, 0x85, 0x07, 0x29,
    0x3D, 0x76, 0x1A, 0x05, 0xCE, 0x4D, 0x1B, 0x62, 0x86, 0x63, 0xF4, 0x11, 0xA8, 0x08, 0x6D, 0x99};
inline constexpr std::array<std::uint8_t, 32> kOtherKey = {1};

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "dir";
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::temp_directory_path() / ("velmora-sqlite-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace orvalis::sqlite_storage::testing
