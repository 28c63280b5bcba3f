#pragma once
// The administration of one server: its thread (the passes over bans and room messages and the
// page's commands), its page, and the listener of /metrics and /healthz.

#include <cstdint>
#include <memory>
#include <mutex>

#include "admin/AdminContext.h"

class AdminThread;
class AdminWeb;
class MetricsListener;

class Administration {
public:
    /// context outlives the administration.
    explicit Administration(const AdminContext& context);
    /// Stops what still runs (see stop).
    ~Administration();
    Administration(const Administration&) = delete;
    Administration& operator=(const Administration&) = delete;

    /// Starts the administration thread, then opens the page on AdminListen when AdminPassword is
    /// set and the listener of /metrics and /healthz on MetricsListen when it is set, each
    /// announced on channel 0. One that cannot listen is reported on channel 0 and standard
    /// error; the server serves on without it. Main thread, once the server serves.
    void start();

    /// Closes the page and the metrics listener, then stops the administration thread: a running
    /// pass ends between two rows, and the stop waits for that (up to 5 s). A pass still running
    /// after that broadcasts nothing more, so that nothing it uses is freed under it when the
    /// network and the sessions go. True when the thread has ended. Stop path, before the network
    /// is stopped; any thread but a page request; later calls return the first answer.
    bool stop();

private:
    const AdminContext& context_;
    // Like every thread object, the administration thread is never deleted: a pass that outlives
    // the stop still runs on it.
    AdminThread* thread_ = nullptr;
    std::mutex webLock_;  // guards web_ and metrics_ between the start and the stop path
    std::unique_ptr<AdminWeb> web_;
    std::unique_ptr<MetricsListener> metrics_;
    bool stopped_ = false;
    bool ended_ = true;
};
