/*
 * Records the first stop signal in a flag that ordinary code polls, and can later end the process
 * by that same signal once its default action is restored.
 */
#include "stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace {

volatile sig_atomic_t g_signal = 0;

void on_stop_signal(int signal) {
    if (g_signal == 0) {
        g_signal = signal;
    }
}

}  // namespace

int catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    int rc = 0;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            rc = -1;
        }
    }
    return rc;
}

int stop_signal() {
    return g_signal;
}

bool stop_requested() {
    return g_signal != 0;
}

void end_by_signal(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    // A blocked signal would only stay pending after raise(), and the process would reach _exit()
    // instead of dying by the signal.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)::raise(signal);
    ::_exit(128 + signal);
}
