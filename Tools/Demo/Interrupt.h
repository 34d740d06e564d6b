// Ctrl-C and SIGTERM during the demo: the handler only records the signal;
// the demo's steps look at it and stop the way they stop at the end.
#pragma once

namespace demo {

// Catches SIGINT and SIGTERM once each (a second one takes the default
// action). A signal the process was started with ignored stays ignored.
void CatchInterrupts();
// True once SIGINT or SIGTERM arrived.
bool Interrupted();
// The signal that arrived, 0 when none.
int InterruptSignal();
// "SIGINT" / "SIGTERM".
const char* InterruptName();

} // namespace demo
