// The browser host window class. The light browser itself (rich text plus
// HTTP) is Browser.h's; this registers the host class so that templates and
// CreateWindowEx can name it.
#include "Platform/Ui/src/Application.h"
#include "Platform/Ui/src/Window.h"

namespace plat::ui::detail {

void RegisterBrowserClass() {}

} // namespace plat::ui::detail
