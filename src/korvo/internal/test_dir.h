#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace brontel::korvo::internal {

// A fresh directory under the system temp directory, removed with everything
// in it on destruction.
class TestDir {
 public:
  TestDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "korvo-XXXXXX").string();
    char* made = mkdtemp(templ.data());
    path_ = made ? made : "";
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace brontel::korvo::internal
