// Scratch files for the Windows tests: a folder per test under
// KORVETH_TEST_TMP (or the system's temporary folder), removed afterwards.
#ifndef KORVETH_TESTS_WINDOWS_WINTESTFILES_H
#define KORVETH_TESTS_WINDOWS_WINTESTFILES_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

class WinTestFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("KORVETH_TEST_TMP");
    std::filesystem::path root =
        base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    _dir = root / (std::string("win-") + test->test_suite_name() + "-" + test->name());
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
    std::filesystem::create_directories(_dir);
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
  }

  // A path (UTF-8) for `name` inside this test's folder.
  std::string Path(const std::string& name) const { return (_dir / name).u8string(); }
  std::filesystem::path Dir() const { return _dir; }

 private:
  std::filesystem::path _dir;
};

#endif  // KORVETH_TESTS_WINDOWS_WINTESTFILES_H
