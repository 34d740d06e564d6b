// Ctrl-C, SIGTERM, a closed terminal (SIGHUP) and a closed output (SIGPIPE,
// as when the output is piped into `head`) during the demo: the handler only
// records the signal; the demo's steps look at it and stop the way they stop
// at the end.
#pragma once

namespace demo {

// Catches SIGINT, SIGTERM and SIGHUP once each (a second one takes the
// default action) and SIGPIPE every time. A signal the process was started
// with ignored stays ignored.
void CatchInterrupts();
// True once one of them arrived.
bool Interrupted();
// The signal that arrived, 0 when none.
int InterruptSignal();
// "SIGINT", "SIGTERM", "SIGHUP" or "SIGPIPE".
const char* InterruptName();

} // namespace demo
