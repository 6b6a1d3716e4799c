#include "standalone/SettingsDialog.h"

namespace dravik
{

void openSettingsDialog() {}

} // namespace dravik
