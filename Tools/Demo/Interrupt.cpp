#include "Tools/Demo/Interrupt.h"

#include <csignal>
#include <initializer_list>

namespace demo {
namespace {

volatile std::sig_atomic_t g_signal = 0;

extern "C" void OnInterrupt(int signal)
{
    g_signal = signal;
}

void Catch(int signal)
{
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
        return;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // Slow calls go on after the handler; SA_RESETHAND lets a second signal
    // end the process, except a closed output's, which every later write
    // raises again while the demo stops.
    action.sa_flags = SA_RESTART | (signal == SIGPIPE ? 0 : SA_RESETHAND);
    sigaction(signal, &action, nullptr);
}

} // namespace

void CatchInterrupts()
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        Catch(signal);
}

bool Interrupted()
{
    return g_signal != 0;
}

int InterruptSignal()
{
    return g_signal;
}

const char* InterruptName()
{
    switch (g_signal) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    default: return "SIGINT";
    }
}

} // namespace demo
