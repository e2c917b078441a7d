/*
 * Two test helpers. RunPython writes a script and its input into a fresh temporary directory, runs
 * python3 through the shell with its streams redirected to files, reads the files back and removes
 * the directory. Mutator derives byte-string variants from an mt19937 seeded by the caller, so the
 * same seed and call order reproduce the same inputs.
 */
#pragma once

// Helpers for the membership tests: running an independent Python check and
// mutating inputs for the fuzz loops.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brontel::membership {

// Runs `script` with /usr/bin/python3, `input` on its standard input; returns
// its standard output, or an error when it exits with a non-zero status.
inline Result<std::string> RunPython(const std::string& script, std::string_view input) {
  // mkdtemp rewrites the XXXXXX in place, so this must be a writable array and not a string
  // literal.
  char dir_template[] = "/tmp/membership-test-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) return Fail(Error("mkdtemp failed"));
  const std::string base(dir);
  {
    // The ofstreams go out of scope here, so both files are flushed and closed before the shell
    // reads them.
    std::ofstream(base + "/script.py") << script;
    std::ofstream in(base + "/in", std::ios::binary);
    in.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  const std::string cmd = "/usr/bin/python3 " + base + "/script.py < " + base + "/in > " + base +
                          "/out 2> " + base + "/err";
  // Any non-zero status from system is treated as failure. The captured stderr goes into the error
  // text.
  const int rc = std::system(cmd.c_str());
  auto slurp = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string out = slurp(base + "/out");
  const std::string err = slurp(base + "/err");
  // The directory is removed before either return.
  std::system(("rm -rf " + base).c_str());
  if (rc != 0) return Fail(Error("python failed: " + err));
  return out;
}

// Seeded mutations: bit flips, byte changes, insertions, deletions,
// truncations and splices of interesting values.
class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  std::string Mutate(const std::string& seed) {
    std::string s = seed;
    // Each call applies 1 to 4 mutation rounds.
    const int rounds = 1 + static_cast<int>(rng_() % 4);
    for (int r = 0; r < rounds; ++r) {
      switch (rng_() % 7) {
        case 0:
          if (!s.empty()) s[pos(s)] ^= static_cast<char>(1u << (rng_() % 8));
          break;
        case 1:
          if (!s.empty()) s[pos(s)] = static_cast<char>(interesting());
          break;
        case 2:
          // The insertion point ranges over 0 to size inclusive, so the byte can be appended and
          // an empty string can grow.
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(rng_() % (s.size() + 1)),
                   static_cast<char>(rng_()));
          break;
        case 3:
          // erase clamps the count at the end of the string, so deleting up to 4 bytes near the
          // end cannot overrun.
          if (!s.empty()) s.erase(pos(s), 1 + rng_() % 4);
          break;
        case 4:
          // The string is truncated to a length from 0 to its current size, so it may become
          // empty.
          s.resize(rng_() % (s.size() + 1));
          break;
        case 5:
          for (std::size_t i = 0, n = rng_() % 8; i < n; ++i)
            s.push_back(static_cast<char>(rng_()));
          break;
        default:
          if (s.size() >= 4) {
            // With size at least 4, size - 3 is at least 1, and p + 3 stays in range.
            const std::size_t p = rng_() % (s.size() - 3);
            for (int i = 0; i < 4; ++i) s[p + i] = static_cast<char>(0xff);
          }
          break;
      }
    }
    return s;
  }

  std::string Random(std::size_t max_len) {
    // The length is drawn from 0 to max_len inclusive.
    std::string s(rng_() % (max_len + 1), '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }

 private:
  // This needs a non-empty s, because it reduces modulo its size; each caller checks for that
  // first.
  std::size_t pos(const std::string& s) { return rng_() % s.size(); }
  unsigned interesting() {
    static constexpr unsigned kValues[] = {0x00, 0x01, 0x7f, 0x80, 0xc0, 0xc4, 0xcf, 0xd9,
                                           0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf, 0xff};
    return kValues[rng_() % std::size(kValues)];
  }
  std::mt19937 rng_;
};

}  // namespace brontel::membership
