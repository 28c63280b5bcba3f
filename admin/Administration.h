#pragma once
// Start and stop of the administration: the administration thread and its page.

/// Starts the administration thread. Once the settings are loaded it opens the administration
/// page on AdminListen when AdminPassword is set; its commands wait for the database pool.
/// Main thread, once, before the settings are loaded.
void startAdministration();

/// Closes the administration page (the thread is left to process exit). Stop path; any thread
/// but a page request.
void stopAdministration();
