// FileTestSupport: a fresh folder per test for the file tests, and small
// helpers that make and read files with the C++ library (an independent peer
// of BaseFile), so that a test never checks BaseFile with BaseFile alone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Utility/Text/BaseString.h"
#include "tests/Support/CoreTestSupport.h"
#include "tests/Support/TestPlatform.h"

namespace TestSupport {

namespace fs = std::filesystem;

/// A path object from UTF-8 text, and back (the narrow forms are the ANSI
/// code page on Windows).
inline fs::path nativePath(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }
inline std::string utf8Of(const fs::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

/// A test with a pool and an empty folder of its own, removed afterwards.
class FolderTest : public PoolTest {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    std::replace(name.begin(), name.end(), '/', '-');
    folder = utf8Of(fs::path(privateTempPath(name)));
    std::error_code ignored;
    fs::remove_all(nativePath(folder), ignored);
    fs::create_directories(nativePath(folder));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(nativePath(folder), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(nativePath(folder), ignored);
  }
  /// The generic path of `relative` below the folder, as a string object.
  BaseString* at(std::string_view relative) const { return BaseString::stringWithView(pathOf(relative)); }
  std::string pathOf(std::string_view relative) const {
    return relative.empty() ? folder : folder + "/" + std::string(relative);
  }
  /// Writes a file with the C++ library (the OS name as given).
  void writeFile(std::string_view relative, std::string_view content) const {
    std::ofstream out(nativePath(pathOf(relative)), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::string readFile(std::string_view relative) const {
    std::ifstream in(nativePath(pathOf(relative)), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool present(std::string_view relative) const {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(nativePath(pathOf(relative)), ignored));
  }
  void makeDirectory(std::string_view relative) const { fs::create_directories(nativePath(pathOf(relative))); }
  /// Names in a folder as the system spells them, sorted.
  std::vector<std::string> namesIn(std::string_view relative) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(nativePath(pathOf(relative))))
      names.push_back(utf8Of(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string folder;
};

}  // namespace TestSupport
