#pragma once
// Start and stop of the administration: the administration thread and its page.

/// Starts the administration thread. Once the settings are loaded it opens the administration
/// page on AdminListen when AdminPassword is set; its commands wait for the database pool.
/// Main thread, once, before the settings are loaded.
void startAdministration();

/// Closes the administration page, then stops the administration thread and waits (up to 30 s)
/// for a pass that is running, so that no broadcast is under way when the network and the session
/// manager go. Stop path, before the network is stopped; any thread but a page request.
void stopAdministration();
