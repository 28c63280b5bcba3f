#pragma once
// Start and stop of the administration: the administration thread and its page.

/// Starts the administration thread; its commands wait for the settings and the database pool.
/// Main thread, once, before the settings are loaded.
void startAdministration();

/// Opens the administration page on AdminListen when AdminPassword is set, and announces it on
/// channel 0. A page that cannot listen is reported on channel 0 and standard error; the server
/// serves on without it. Main thread, once the server serves.
void openAdministrationPage();

/// Closes the administration page, then stops the administration thread and waits (up to 30 s)
/// for a pass that is running, so that no broadcast is under way when the network and the session
/// manager go. Stop path, before the network is stopped; any thread but a page request.
void stopAdministration();
