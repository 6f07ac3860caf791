#include "util/directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "util/text_codec.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("korvex-dir-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(DirectoryTest, CreatesEveryMissingLevel) {
  const std::string path = (root_ / "程序" / "日志" / "2023").string();
  EXPECT_FALSE(is_directory(path));
  create_directory_tree(path);
  EXPECT_TRUE(is_directory(path));
  EXPECT_TRUE(is_directory((root_ / "程序").string()));
  create_directory_tree(path);  // a second time changes nothing
  EXPECT_TRUE(is_directory(path));

  // A trailing separator and the UTF-16 form with its terminator.
  const std::string trailing = (root_ / "a" / "b").string() + "/";
  create_directory_tree(gbk_to_utf16(utf8_to_gbk(trailing)));
  EXPECT_TRUE(is_directory(trailing));
  EXPECT_TRUE(is_directory(utf8_to_utf16((root_ / "a" / "b").string()) + u'\0'));
}

TEST_F(DirectoryTest, FilesAndMissingPathsAreNotDirectories) {
  const fs::path file = root_ / "f.txt";
  std::ofstream(file) << "x";
  EXPECT_FALSE(is_directory(file.string()));
  EXPECT_FALSE(is_directory((root_ / "missing").string()));
  EXPECT_FALSE(is_directory(""));
  // A level that cannot be made (a file is in the way) stops nothing and
  // crashes nothing.
  create_directory_tree((file / "sub").string());
  EXPECT_FALSE(is_directory((file / "sub").string()));
  create_directory_tree(std::string_view(""));
}

}  // namespace
}  // namespace korvex
