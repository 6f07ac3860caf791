// The fixture of the store's tests: pexor.DB made from the shipped schema in
// a folder of the test's own, a raw connection to it, the secret key beside
// it and the run log kept in memory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/secret_box.h"
#include "app/sqlite_db.h"
#include "app_test_util.h"
#include "trading/run_log.h"

namespace korvex::test {

class ScratchDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<MemoryLogSink>();
    set_log_sink(log_);
    path_ = dir_.path() / "pexor.DB";
    ASSERT_TRUE(make_scratch_database(path_, raw_));
  }

  TempDir dir_;
  std::filesystem::path path_;
  SecretBox secrets_{dir_.path() / "cfg" / "secret.key"};
  std::shared_ptr<MemoryLogSink> log_;
  SqliteDb raw_;
};

}  // namespace korvex::test
