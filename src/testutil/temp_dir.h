#pragma once

// Test helper: a fresh temporary directory per test.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace brontel::testutil {

// TempDir makes a new, uniquely named directory under the system temporary
// directory ("/tmp/brontel-XXXXXX") and removes it with everything in it on
// destruction. If the directory cannot be made, path() is empty and
// ok() is false (tests assert on it). Not copyable.
class TempDir {
 public:
  TempDir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / "brontel-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) path_ = std::move(templ);
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // The path of `name` inside the directory (not created).
  std::string Sub(std::string_view name) const {
    std::string out = path_;
    out.push_back('/');
    out.append(name);
    return out;
  }

 private:
  std::string path_;
};

}  // namespace brontel::testutil
