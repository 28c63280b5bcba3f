/*
 * Brings up the administration thread, the page and the metrics listener, and takes them down in
 * the order their dependencies ask for. The page works on the thread object, so the thread is made
 * first and the page is closed first. The page and the metrics listener are independent of each
 * other: one that is switched off or cannot listen does not keep the other from starting.
 */
#include "admin/Administration.h"

#include <mutex>
#include <string>

#include "admin/AdminAuth.h"
#include "admin/AdminMetrics.h"
#include "admin/AdminThread.h"
#include "admin/AdminWeb.h"
#include "admin/Broadcaster.h"
#include "base/Thread.h"
#include "log/Logger.h"

namespace {
constexpr uint32_t kStopWaitMs = 5000;
}  // namespace

Administration::Administration(const AdminContext& context) : context_(context) {}

Administration::~Administration() { stop(); }

void Administration::start() {
    // thread_ is never set back to null, so a second call does nothing, even after stop.
    if (thread_) return;
    thread_ = new AdminThread(networkBroadcaster(context_.sessions), context_);
    orvo::ThreadManager::GetInstance().start(thread_);

    Logger& log = Logger::GetInstance();
    const AdminSettings& config = context_.settings;
    std::string host;
    int port = 0;
    if (config.AdminPassword.empty()) {
        log.log(0, "AdminPassword is not set: the administration page is off");
    } else if (!parseListenAddress(config.AdminListen, host, port)) {
        log.log(0, "AdminListen [%s] is not address:port: the administration page is off", config.AdminListen.c_str());
    } else {
        auto web = std::make_unique<AdminWeb>(*thread_, config.AdminPassword);
        web->setMetricsToken(config.MetricsToken);
        web->setHostNames(config.AdminHostNames);
        web->setTrustedProxy(config.AdminTrustedProxy);
        // Only a page that listens is kept in web_. A failed one is destroyed at the end of this
        // block, after its error text has been copied.
        if (web->start(host, port)) {
            std::lock_guard<std::mutex> lk(webLock_);
            web_ = std::move(web);
            log.log(0, "administration page on http://%s/", config.AdminListen.c_str());
        } else {
            std::string text = "cannot listen on " + config.AdminListen + ": " + web->error();
            showMessageBox(text.c_str(), "administration page");
        }
    }

    if (config.MetricsListen.empty()) return;
    if (!parseListenAddress(config.MetricsListen, host, port)) {
        log.log(0, "MetricsListen [%s] is not address:port: no listener for /metrics and /healthz",
                config.MetricsListen.c_str());
        return;
    }
    auto listener = std::make_unique<MetricsListener>(context_);
    if (!listener->start(host, port)) {
        std::string text = "cannot listen on " + config.MetricsListen + " (MetricsListen): " + listener->error();
        showMessageBox(text.c_str(), "metrics listener");
        return;
    }
    {
        std::lock_guard<std::mutex> lk(webLock_);
        metrics_ = std::move(listener);
    }
    log.log(0, "metrics and health on http://%s/metrics and /healthz", config.MetricsListen.c_str());
}

bool Administration::stop() {
    if (stopped_) return ended_;
    stopped_ = true;
    {
        // Stopping the page waits for its handlers, so after this no request posts a command to
        // the thread. The objects stay until the destructor.
        std::lock_guard<std::mutex> lk(webLock_);
        if (web_) web_->stop();
        if (metrics_) metrics_->stop();
    }
    // Without a start there is no thread to wait for, and ended_ still has its first value, true.
    if (!thread_) return ended_;
    // A running pass ends between two rows; commands still queued are dropped. A pass held up
    // longer (a database that does not answer) is left to finish on its own, but from here on it
    // broadcasts nothing: the sessions it would walk go with the network right after this.
    thread_->Stop();
    ended_ = thread_->joinFor(kStopWaitMs);
    if (!ended_)
        Logger::GetInstance().log(0, "administration thread still busy after %d ms", static_cast<int>(kStopWaitMs));
    // Comes after the wait, so a pass that ends in time still sends its last broadcasts. It may
    // wait itself for a broadcast under way, beyond the 5 s.
    thread_->closeBroadcasts();
    return ended_;
}
