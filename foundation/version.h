// The program's version text, its release date and the two rules by which
// versions are compared.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::version {

inline constexpr std::string_view PROGRAM_VERSION = "V 0.9.9.5.1";
// Empty: the release date is the modification date of the program's file.
inline constexpr std::string_view PROGRAM_RELEASE_DATE = "";

// The runs of decimal digits of text, each read as a whole number; (0) for a
// text without digits. PROGRAM_VERSION when no text is given. A number too
// large for the type is held as its largest value.
std::vector<unsigned long long> version_tuple(std::optional<std::string_view> text = std::nullopt);

// True when both version numbers are equal once the shorter is padded with
// zeros; an absent text stands for PROGRAM_VERSION. Versions are not ordered.
bool same_version(std::optional<std::string_view> a, std::optional<std::string_view> b = std::nullopt);

// "YYYY-MM-DD": PROGRAM_RELEASE_DATE when set; otherwise the local date of
// the last change of the executable (packaged) or of this module's source
// file (development run); today when that cannot be read.
std::string get_release_date();

}  // namespace quorvel::version
