// Qt's own Chinese catalogue, so that the texts of Qt's standard dialogs and
// buttons follow the program's language. The catalogue is Qt's base module's
// (qtbase_zh_CN, which holds every dialog and button text), loaded by itself:
// the combined qt_zh_CN only names the module catalogues and loads nothing
// when one of them is missing.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::gui::qt_i18n {

inline constexpr std::array<std::string_view, 1> CATALOGS = {"qtbase_zh_CN"};

// The catalogues wanted for a language: CATALOGS for "zh", none otherwise.
std::vector<std::string> catalogs_for(std::string_view lang);

// Folders searched for catalogues, in order, existing ones only: Qt's own
// translations path, the translations folder of the Qt copy the program
// loaded, and (packaged) the translations folder of the resource directory.
std::vector<std::string> candidate_folders();

// Removes the catalogues an earlier call installed and installs those of
// lang; returns their names. Does nothing before the application object
// exists. GUI thread only.
std::vector<std::string> apply(std::string_view lang);

}  // namespace quorvel::gui::qt_i18n
