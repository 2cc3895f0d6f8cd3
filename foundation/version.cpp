/*
 * Breaks version texts into runs of digits and works out a release date. version_tuple and
 * same_version both start from digit_runs, so letters, dots and spaces merely separate numbers;
 * the first turns the runs into integers, the second keeps them as text. get_release_date tries
 * the constant, then a file's modification time, then today's date.
 */
#include "foundation/version.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>

#include "foundation/app_paths.h"
#include "foundation/fd_io.h"

namespace quorvel::version {
namespace {

std::string local_date(std::time_t t) { return local_time_text(t, "%Y-%m-%d"); }

constexpr unsigned long long MAX = std::numeric_limits<unsigned long long>::max();

// Every maximal run of decimal digits, without its leading zeros ("0" for a
// run of zeros); ["0"] when there is none.
std::vector<std::string> digit_runs(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] < '0' || s[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    std::string_view run = s.substr(i, j - i);
    while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
    out.emplace_back(run);
    i = j;
  }
  if (out.empty()) out.emplace_back("0");
  return out;
}

}  // namespace

std::vector<unsigned long long> version_tuple(std::optional<std::string_view> text) {
  std::vector<unsigned long long> out;
  for (const std::string& run : digit_runs(text.value_or(PROGRAM_VERSION))) {
    unsigned long long n = 0;
    for (char c : run) {
      const auto d = static_cast<unsigned long long>(c - '0');
      // Tested before multiplying, since n * 10 + d could wrap round to a small number. Once n is
      // MAX it is above (MAX - d) / 10 for every digit, so further digits leave it there.
      n = n > (MAX - d) / 10 ? MAX : n * 10 + d;
    }
    out.push_back(n);
  }
  return out;
}

bool same_version(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  // Compared as digit texts so that runs of any length compare exactly.
  auto x = digit_runs(a.value_or(PROGRAM_VERSION));
  auto y = digit_runs(b.value_or(PROGRAM_VERSION));
  // "1.2" gives 1, 2 and equals "1.2.0" after padding; "1.20" gives 1, 20 and differs.
  const std::size_t n = std::max(x.size(), y.size());
  x.resize(n, "0");
  y.resize(n, "0");
  return x == y;
}

std::string get_release_date() {
  if (!PROGRAM_RELEASE_DATE.empty()) return std::string(PROGRAM_RELEASE_DATE);
  namespace fs = std::filesystem;
  const app_paths::RunLocation here = app_paths::RunLocation::current();
  // A development run's program directory is the source tree's root.
  const fs::path file =
      here.packaged ? app_paths::executable_path() : here.program_dir / "foundation" / "version.cpp";
  std::error_code ec;
  const auto when = fs::last_write_time(file, ec);
  if (ec) return local_date(std::time(nullptr));
  // The file clock may count from another epoch, so its time is converted before it becomes a
  // time_t.
  const auto sys = std::chrono::file_clock::to_sys(when);
  return local_date(std::chrono::system_clock::to_time_t(sys));
}

}  // namespace quorvel::version
