#pragma once

// Test fixture shared by the tests of the stores on LevelDB.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "korvo/kvdb.h"
#include "testutil/temp_dir.h"

namespace brontel::store::internal {

// Holds a Store opened in a fresh directory named after the test, and removes
// the directory after the test. A subclass says how a Store is opened.
template <typename Store>
class LevelStoreTest : public testing::Test {
 protected:
  [[nodiscard]] virtual Result<std::unique_ptr<Store>> OpenStore(std::string_view dir) = 0;

  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    Open();
  }
  void TearDown() override {
    if (s_) {
      s_->Close();
    }
    s_.reset();
  }

  void Open() {
    auto s = OpenStore(dir_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    s_ = std::move(*s);
  }
  void Reopen() {
    s_->Close();
    s_.reset();
    Open();
  }
  // Closes the store and opens one of its key-value databases directly, to
  // look at the bytes as stored.
  std::unique_ptr<korvo::Kvdb> CloseAndOpenRaw(std::string_view sub, bool ttl = true) {
    s_->Close();
    s_.reset();
    auto db = korvo::OpenKvdb(dir_ + std::string(sub), false, ttl, 18);
    EXPECT_TRUE(db.has_value());
    return db ? std::move(*db) : nullptr;
  }

  testutil::TempDir tmp_;  // removed after the store has closed
  const std::string dir_ = tmp_.Sub("store");
  std::unique_ptr<Store> s_;
};

}  // namespace brontel::store::internal
