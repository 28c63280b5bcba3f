#include "app/ServerApp.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "app/Version.h"
#include "log/SystemInfo.h"

namespace {
std::atomic<bool> g_destroyed{false};
}  // namespace

ServerApp& ServerApp::GetInstance() {
    static ServerApp* instance = new ServerApp;
    return *instance;
}

void ServerApp::Destroy() {
    if (g_destroyed.exchange(true)) return;
    ServerApp& app = GetInstance();
    if (app.onStop) app.onStop();
}

std::string getFileVersionText(const std::string&) { return ORVO_VERSION_TEXT; }

void setConsoleTitle(const std::string& title) {
    if (!::isatty(1)) return;
    std::printf("\033]0;%s\007", title.c_str());
    std::fflush(stdout);
}
