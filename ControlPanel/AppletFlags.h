// The two flags the main dialog, the application object and the nodes share.
// Apply and scan run on a worker thread, so both are atomic.
#pragma once

namespace olvane {

// Set by every change of a node and by the dialog; cleared once the
// configuration has been written.
void SetConfigurationChanged(bool changed);
bool IsConfigurationChanged();

// False while another program has a board open (decided when the dialog starts).
void SetConfigurationEditable(bool editable);
bool IsConfigurationEditable();

} // namespace olvane
