/*
 * Two process-wide atomic flags. Changed starts false and editable starts true; each is read and
 * written only through its own setter and getter.
 */
#include "ControlPanel/AppletFlags.h"

#include <atomic>

namespace olvane {
namespace {
std::atomic<bool> g_changed{false};
std::atomic<bool> g_editable{true};
} // namespace

void SetConfigurationChanged(bool changed) { g_changed = changed; }
bool IsConfigurationChanged() { return g_changed; }
void SetConfigurationEditable(bool editable) { g_editable = editable; }
bool IsConfigurationEditable() { return g_editable; }

} // namespace olvane
