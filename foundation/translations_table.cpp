// The string table itself. The site name of the vendor's web service and the
// maker's name are build settings (QUORVEL_SITE_NAME, QUORVEL_MAKER_NAME).
#include "foundation/translations.h"

namespace quorvel::translations {
namespace {

constexpr Entry ENTRIES[] = {
#include "foundation/translations_log.inc"
#include "foundation/translations_update.inc"
#include "foundation/translations_viz_files.inc"
#include "foundation/translations_viz_motion.inc"
#include "foundation/translations_window.inc"
};

}  // namespace

std::span<const Entry> entries() { return ENTRIES; }

}  // namespace quorvel::translations
