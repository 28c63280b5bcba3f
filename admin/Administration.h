#pragma once
// Start and stop of the administration: the administration thread and its page.

#include "admin/AdminContext.h"

/// Starts the administration thread; its commands wait for the settings and the database pool.
/// context outlives the administration. Main thread, once, before the settings are loaded.
void startAdministration(const AdminContext& context);

/// Opens the administration page on AdminListen when AdminPassword is set, and announces it on
/// channel 0. A page that cannot listen is reported on channel 0 and standard error; the server
/// serves on without it. Main thread, once the server serves.
void openAdministrationPage();

/// Opens the listener of /metrics and /healthz on MetricsListen when it is set, whether or not
/// the page is on, and announces it on channel 0. One that cannot listen is reported on channel 0
/// and standard error; the server serves on without it. Main thread, once the server serves.
void openMetricsListener();

/// Closes the administration page and the metrics listener, then stops the administration thread: a running pass ends
/// between two rows, and the stop waits for that (up to 5 s). A pass still running after that
/// broadcasts nothing more, so that nothing it uses is freed under it when the network and the
/// session manager go. Stop path, before the network is stopped; any thread but a page request.
void stopAdministration();
