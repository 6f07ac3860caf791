// Directory creation: every missing level of a path, and whether a path is
// an existing directory. Paths are UTF-8 (or UTF-16, up to its first zero
// unit) with "/" separators.
#pragma once

#include <string_view>

namespace korvex {

// Creates each level of the path that does not exist yet, from the top. A
// level that cannot be made does not stop the walk; nothing is reported
// (ask is_directory).
void create_directory_tree(std::string_view path);
void create_directory_tree(std::u16string_view path);

// True exactly when the path names an existing directory (a symbolic link
// to one counts).
bool is_directory(std::string_view path);
bool is_directory(std::u16string_view path);

}  // namespace korvex
