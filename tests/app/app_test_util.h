// Helpers of the app tests: a private temporary folder and a database made
// from the shipped schema.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/sqlite_db.h"
#include "app/store.h"

#ifndef KORVEX_SOURCE_DIR
#error "KORVEX_SOURCE_DIR must name the source tree"
#endif

namespace korvex::test {

// Message boxes nobody answers or reads.
class SilentBoxes : public MessageBoxes {
 public:
  void show(std::string_view, std::string_view, Icon) override {}
};

// Message boxes whose texts the test reads (any thread may show one).
class RecordingBoxes : public MessageBoxes {
 public:
  void show(std::string_view text, std::string_view, Icon) override {
    std::lock_guard lock(mu);
    shown.emplace_back(text);
  }
  std::mutex mu;
  std::vector<std::string> shown;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvex-app-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string schema_sql() {
  return read_file(std::filesystem::path(KORVEX_SOURCE_DIR) / "resources" / "schema.sql");
}

// Makes `path` as the run script does: an empty file given the schema.
inline bool make_database(const std::filesystem::path& path) {
  SqliteDb db;
  return db.open(path, SqliteDb::OpenMode::CreateReadWrite) && db.exec_script(schema_sql());
}

// make_database, then `raw` opened on it for the test's own reads and writes,
// which need no durability: that keeps the suite fast.
inline bool make_scratch_database(const std::filesystem::path& path, SqliteDb& raw) {
  return make_database(path) && raw.open(path) && raw.exec_script("PRAGMA synchronous = OFF");
}

}  // namespace korvex::test
