// A file layer for SQLite that fails as a machine does: the database file
// read-only, a folder where the journal cannot be made, a full disk (the
// journal cannot be written). Installed as SQLite's default for its
// lifetime; connections opened meanwhile keep it.
#pragma once

#include <sqlite3.h>

namespace korvex::test {

class FaultyVfs {
 public:
  enum class Fault { ReadOnlyFile, ReadOnlyFolder, FullDisk };

  explicit FaultyVfs(Fault fault) {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "korvex-faulty";
    vfs_.pAppData = this;
    vfs_.xOpen = &FaultyVfs::open;
    fault_ = fault;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FaultyVfs() {
    sqlite3_vfs_register(base_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }
  FaultyVfs(const FaultyVfs&) = delete;
  FaultyVfs& operator=(const FaultyVfs&) = delete;

 private:
  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<FaultyVfs*>(vfs->pAppData);
    const bool journal = (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0;
    switch (self->fault_) {
      case Fault::ReadOnlyFile:
        if (flags & SQLITE_OPEN_MAIN_DB) {
          // What the system allows for a file without write permission.
          flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
        }
        break;
      case Fault::ReadOnlyFolder:
        if (journal) return SQLITE_CANTOPEN;
        break;
      case Fault::FullDisk:
        if (journal) return SQLITE_FULL;
        break;
    }
    return self->base_->xOpen(self->base_, name, file, flags, out_flags);
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  Fault fault_;
};

}  // namespace korvex::test
