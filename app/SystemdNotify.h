#pragma once
// Service-manager notifications for a server run as a systemd service of Type=notify. Each call
// does nothing when the process was not started by systemd (no NOTIFY_SOCKET in its environment),
// so a server started by hand or by a test behaves exactly as before.

/// The server serves: the listener runs and the database pool is open. Main thread.
void notifyReady();
/// One beat of the service watchdog (WatchdogSec); sent from the main thread's once-a-second wait
/// loop, so a main thread that hangs is restarted by systemd. Main thread.
void notifyWatchdog();
/// A reload (SIGHUP) has begun: RELOADING=1 with the monotonic time. notifyReady ends it. Main
/// thread.
void notifyReloading();
/// The orderly stop has begun. Main thread.
void notifyStopping();
