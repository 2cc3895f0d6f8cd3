/*
 * Swaps Qt's own message catalogues when the program's language changes. apply first takes out the
 * translators of its previous call, then looks for each wanted catalogue through the candidate
 * folders and keeps the first that loads and installs. The translators live in one static list,
 * because Qt only borrows them.
 */
#include "gui/qt_i18n.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>
#include <QtGlobal>

#include "common/json.h"

#include "common/py_format.h"
#include "common/shared_library.h"
#include "foundation/app_paths.h"
#include "foundation/boot_trace.h"

namespace fs = std::filesystem;

namespace quorvel::gui::qt_i18n {
namespace {

// Translators installed by the last call, in the order they were installed.
std::vector<std::unique_ptr<QTranslator>>& installed() {
  static std::vector<std::unique_ptr<QTranslator>> list;
  return list;
}

// The translations folder beside the Qt library the program loaded.
fs::path loaded_qt_translations() {
  // The address of a QtCore function identifies the library file that is really loaded, wherever
  // it came from.
  const std::string file = SharedLibrary::file_containing(reinterpret_cast<const void*>(&qVersion));
  if (file.empty()) return {};
  std::error_code ec;
  // Resolves symbolic links first, since the folder is found relative to the real file:
  // /opt/qt/lib/libQtCore.so gives /opt/qt/translations.
  const fs::path lib = fs::canonical(file, ec);
  if (ec) return {};
  return lib.parent_path().parent_path() / "translations";
}

nlohmann::ordered_json as_list(const std::vector<std::string>& items) {
  return nlohmann::ordered_json(items);
}

}  // namespace

std::vector<std::string> catalogs_for(std::string_view lang) {
  if (lang != "zh") return {};
  return {CATALOGS.begin(), CATALOGS.end()};
}

std::vector<std::string> candidate_folders() {
  std::vector<fs::path> folders = {
      fs::path(QLibraryInfo::location(QLibraryInfo::TranslationsPath).toStdString()),
      loaded_qt_translations(),
  };
  if (app_paths::is_packaged()) folders.push_back(app_paths::resource_dir() / "translations");
  std::vector<std::string> out;
  for (const fs::path& f : folders) {
    std::error_code ec;
    if (f.empty() || !fs::is_directory(f, ec)) continue;
    const std::string s = f.lexically_normal().string();
    // Comparing normalised paths drops a folder reached twice, as by /opt/qt/lib/../translations
    // and /opt/qt/translations; the earlier place in the order stays.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

std::vector<std::string> apply(std::string_view lang) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return {};
  auto& list = installed();
  // Each translator is deregistered before pop_back destroys it. This runs before the language is
  // looked at, so changing to one without catalogues still removes the old ones.
  while (!list.empty()) {
    QCoreApplication::removeTranslator(list.back().get());
    list.pop_back();
  }
  const std::vector<std::string> wanted = catalogs_for(lang);
  if (wanted.empty()) return {};
  const std::vector<std::string> folders = candidate_folders();
  std::vector<std::string> names;
  for (const std::string& name : wanted) {
    for (const std::string& folder : folders) {
      auto translator = std::make_unique<QTranslator>();
      // On failure the translator is freed at the end of this pass and the next folder is tried.
      if (translator->load(QString::fromStdString(name), QString::fromStdString(folder)) &&
          QCoreApplication::installTranslator(translator.get())) {
        list.push_back(std::move(translator));
        names.push_back(name);
        break;
      }
    }
  }
  // An incomplete set is no error: the names that did install are returned, and the boot trace
  // records what was wanted, found and searched.
  if (names.size() < wanted.size()) {
    boot_trace::mark("Qt 语言包：要 " + format_value(as_list(wanted)) + "，装上 " +
                     format_value(as_list(names)) + "（找过 " + format_value(as_list(folders)) + "）");
  }
  return names;
}

}  // namespace quorvel::gui::qt_i18n
