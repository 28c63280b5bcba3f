#include "app/SystemdNotify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

// sd_notify returns 0 without NOTIFY_SOCKET and a negative errno when the datagram cannot be sent;
// neither is a reason to change what the server does, so the results are not looked at.
void notifyReady() { sd_notify(0, "READY=1"); }
void notifyWatchdog() { sd_notify(0, "WATCHDOG=1"); }
void notifyStopping() { sd_notify(0, "STOPPING=1"); }
void notifyReloading() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long long usec =
        static_cast<unsigned long long>(now.tv_sec) * 1000000ull + static_cast<unsigned long long>(now.tv_nsec) / 1000ull;
    sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu", usec);
}
