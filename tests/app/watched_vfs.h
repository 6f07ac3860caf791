// A file layer for SQLite that notes which threads write to a WAL and which
// sync a database file (in WAL mode only a checkpoint does), and whose next
// write to a WAL, once
// armed, takes as long as a disk that stalls: the connection that makes it
// holds its write lock meanwhile, as a writer held up by a slow disk does.
// Installed as SQLite's default for its lifetime; connections opened
// meanwhile keep it.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace korvex::test {

class WatchedVfs {
 public:
  WatchedVfs() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "korvex-watched";
    vfs_.pAppData = this;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.xOpen = &WatchedVfs::open;
    methods_ = {};
    methods_.iVersion = 3;
    methods_.xClose = [](sqlite3_file* f) {
      const int rc = real(f)->pMethods->xClose(real(f));
      f->pMethods = nullptr;
      return rc;
    };
    methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return real(f)->pMethods->xRead(real(f), b, n, o);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      if (self(f)->wal) self(f)->vfs->wal_written();
      return real(f)->pMethods->xWrite(real(f), b, n, o);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); };
    methods_.xSync = [](sqlite3_file* f, int flags) {
      if (self(f)->main) self(f)->vfs->note(self(f)->vfs->syncing_);
      return real(f)->pMethods->xSync(real(f), flags);
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); };
    methods_.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    methods_.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) {
      return real(f)->pMethods->xCheckReservedLock(real(f), r);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* a) {
      return real(f)->pMethods->xFileControl(real(f), op, a);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    methods_.xShmMap = [](sqlite3_file* f, int p, int s, int e, void volatile** m) {
      return real(f)->pMethods->xShmMap(real(f), p, s, e, m);
    };
    methods_.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
      return real(f)->pMethods->xShmLock(real(f), o, n, fl);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      return real(f)->pMethods->xFetch(real(f), o, n, p);
    };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return real(f)->pMethods->xUnfetch(real(f), o, p);
    };
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~WatchedVfs() {
    sqlite3_vfs_register(base_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }
  WatchedVfs(const WatchedVfs&) = delete;
  WatchedVfs& operator=(const WatchedVfs&) = delete;

  // The next write to a WAL, on whatever thread, takes `stall` before it is
  // made.
  void arm(std::chrono::milliseconds stall) {
    std::lock_guard lock(mu_);
    armed_ = stall;
  }
  // Waits until the armed write has begun (at most `bound`).
  bool wait_stalling(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [this] { return stalling_; });
  }
  // Forgets the threads noted so far.
  void forget() {
    std::lock_guard lock(mu_);
    writing_.clear();
    syncing_.clear();
  }
  // The threads that wrote to a WAL, and those that synced a database file.
  std::set<std::thread::id> writing() {
    std::lock_guard lock(mu_);
    return writing_;
  }
  std::set<std::thread::id> syncing() {
    std::lock_guard lock(mu_);
    return syncing_;
  }

 private:
  struct File {
    sqlite3_file base;
    WatchedVfs* vfs;
    bool wal;
    bool main;
    // The real file follows.
  };
  static File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(self(f) + 1); }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* me = static_cast<WatchedVfs*>(vfs->pAppData);
    File* f = self(file);
    f->vfs = me;
    f->wal = (flags & SQLITE_OPEN_WAL) != 0;
    f->main = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    f->base.pMethods = nullptr;
    const int rc = me->base_->xOpen(me->base_, name, real(file), flags, out_flags);
    if (real(file)->pMethods != nullptr) f->base.pMethods = &me->methods_;
    return rc;
  }

  void note(std::set<std::thread::id>& threads) {
    std::lock_guard lock(mu_);
    threads.insert(std::this_thread::get_id());
  }

  // The stall is the fault itself, a disk that does not answer for a while.
  void wal_written() {
    std::chrono::milliseconds stall{0};
    {
      std::lock_guard lock(mu_);
      writing_.insert(std::this_thread::get_id());
      if (armed_.count() == 0) return;
      stall = armed_;
      armed_ = std::chrono::milliseconds(0);
      stalling_ = true;
    }
    cv_.notify_all();
    std::this_thread::sleep_for(stall);
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::milliseconds armed_{0};
  bool stalling_ = false;
  std::set<std::thread::id> writing_;
  std::set<std::thread::id> syncing_;
};

}  // namespace korvex::test
