#include "admin/Administration.h"

#include <mutex>

#include "admin/AdminAuth.h"
#include "admin/AdminThread.h"
#include "admin/AdminWeb.h"
#include "log/Logger.h"

namespace {

// Both live until the process ends: requests and passes may still be running at exit.
AdminThread* adminThread = nullptr;
AdminWeb* adminWeb = nullptr;
std::mutex webLock;  // guards adminWeb between the page opening on the main thread and the stop path
constexpr uint32_t kStopWaitMs = 5000;

}  // namespace

void startAdministration(const AdminContext& context) {
    if (adminThread) return;
    adminThread = new AdminThread(networkBroadcaster(context.sessions), context);
    orvo::ThreadManager::GetInstance().start(adminThread);
}

void openAdministrationPage() {
    Logger& log = Logger::GetInstance();
    if (!adminThread) return;
    const AdminSettings& config = adminThread->context().settings;
    if (config.AdminPassword.empty()) {
        log.log(0, "AdminPassword is not set: the administration page is off");
        return;
    }
    std::string host;
    int port = 0;
    if (!parseListenAddress(config.AdminListen, host, port)) {
        log.log(0, "AdminListen [%s] is not address:port: the administration page is off", config.AdminListen.c_str());
        return;
    }
    std::lock_guard<std::mutex> lk(webLock);
    if (adminWeb) return;
    auto* web = new AdminWeb(*adminThread, config.AdminPassword);
    web->setMetricsToken(config.MetricsToken);
    web->setHostNames(config.AdminHostNames);
    web->setTrustedProxy(config.AdminTrustedProxy);
    if (!web->start(host, port)) {
        std::string text = "cannot listen on " + config.AdminListen + ": " + web->error();
        showMessageBox(text.c_str(), "administration page");
        delete web;
        return;
    }
    adminWeb = web;
    log.log(0, "administration page on http://%s/", config.AdminListen.c_str());
}

void stopAdministration() {
    {
        std::lock_guard<std::mutex> lk(webLock);
        if (adminWeb) adminWeb->stop();
    }
    if (!adminThread) return;
    // A running pass ends between two rows; commands still queued are dropped. A pass held up
    // longer (a database that does not answer) is left to finish on its own, but from here on it
    // broadcasts nothing: the sessions it would walk go with the network right after this.
    adminThread->Stop();
    if (!adminThread->joinFor(kStopWaitMs))
        Logger::GetInstance().log(0, "administration thread still busy after %d ms", static_cast<int>(kStopWaitMs));
    adminThread->closeBroadcasts();
}
