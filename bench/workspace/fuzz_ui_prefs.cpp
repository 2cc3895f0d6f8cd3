// Fuzz target: the input is the content of the page's UI preferences file.
// Loading always gives clean preferences (the default's four members, the
// default on any fault); saved, they load back the same.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "bench/fuzz_support.h"
#include "workspace/ui_prefs.h"

using namespace quorvel::workspace;
using nlohmann::ordered_json;
using quorvel::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file = quorvel::fuzz::scratch_dir() / "viz_ui_prefs.json";
  quorvel::fuzz::write_bytes(file, quorvel::fuzz::input_text(data, size));
  const ordered_json prefs = ui_prefs::load_prefs(file);
  expect(prefs.is_object() && prefs.size() == ui_prefs::default_prefs().size(),
         "loaded preferences have the default's members");
  expect(ui_prefs::clean_prefs(prefs) == prefs, "loaded preferences are clean");
  const auto [saved, error] = ui_prefs::save_prefs(prefs, file);
  expect(saved && error.empty(), "loaded preferences can be saved");
  expect(ui_prefs::load_prefs(file) == prefs, "saved preferences load back the same");
  return 0;
}
