#include "app/SystemdNotify.h"

#include <systemd/sd-daemon.h>

// sd_notify returns 0 without NOTIFY_SOCKET and a negative errno when the datagram cannot be sent;
// neither is a reason to change what the server does, so the results are not looked at.
void notifyReady() { sd_notify(0, "READY=1"); }
void notifyWatchdog() { sd_notify(0, "WATCHDOG=1"); }
void notifyStopping() { sd_notify(0, "STOPPING=1"); }
