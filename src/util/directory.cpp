/*
 * Wraps std::filesystem calls with an error_code, so neither function throws. Both cut a path at
 * its first zero character. The UTF-16 overloads convert to UTF-8 and call the UTF-8 ones.
 */
#include "util/directory.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "util/text_codec.h"

namespace korvex {
namespace {

std::string utf8_path(std::u16string_view path) {
  const size_t z = path.find(u'\0');
  return utf16_to_utf8(path.substr(0, z == std::u16string_view::npos ? path.size() : z));
}

std::string_view cut_at_zero(std::string_view path) {
  const size_t z = path.find('\0');
  return z == std::string_view::npos ? path : path.substr(0, z);
}

}  // namespace

void create_directory_tree(std::string_view path) {
  path = cut_at_zero(path);
  std::error_code ec;
  // Starting at 1 keeps a leading "/" from being a level, and skipping a slash that follows a
  // slash makes "a//b" create "a" only once; "/a/b/c" creates "/a" at i=2 and "/a/b" at i=4, and
  // the line below makes the full path.
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/' && path[i - 1] != '/')
      std::filesystem::create_directory(std::filesystem::path(std::string(path.substr(0, i))), ec);
  }
  // The full path is made here because the loop stops only at slashes; every error, an existing
  // level included, stays in ec and is dropped.
  if (!path.empty()) std::filesystem::create_directory(std::filesystem::path(std::string(path)), ec);
}

void create_directory_tree(std::u16string_view path) { create_directory_tree(utf8_path(path)); }

bool is_directory(std::string_view path) {
  path = cut_at_zero(path);
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(std::string(path)), ec);
}

bool is_directory(std::u16string_view path) { return is_directory(utf8_path(path)); }

}  // namespace korvex
