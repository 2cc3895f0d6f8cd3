// Settings files that cannot be used, for the tests of every settings
// reader: each reader must read them as its defaults and never throw.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

struct SettingsFault {
  std::string name;
  // Puts the fault where the file should be (its folder exists).
  std::function<void(const std::filesystem::path&)> plant;
};

// 100,000 nested lists: copying or printing it level by level would take
// more stack than a thread has.
inline std::string nested_lists(std::size_t levels = 100000) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The faults: a folder in place of the file; a file whose every read fails
// (a link to this process's memory, whose first page is never mapped: EIO,
// for root too); and an object holding `good_members` (members the reader
// would take, so that nothing of it is used shows) and, under `deep_key`,
// 100,000 nested lists.
inline std::vector<SettingsFault> unusable_settings_files(std::string good_members, std::string deep_key) {
  return {
      {"a folder in place of the file",
       [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
      {"a read error",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink("/proc/self/mem", p); }},
      {"nested 100,000 levels deep",
       [good_members, deep_key](const std::filesystem::path& p) {
         std::ofstream(p, std::ios::binary)
             << "{" << good_members << ", \"" << deep_key << "\": " << nested_lists() << "}";
       }},
  };
}

}  // namespace quorvel::testing
