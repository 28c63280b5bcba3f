/*
 * Gathers facts about the running executable and its host from /proc/self/exe, /etc/os-release and
 * uname. The formatting in describeOs works on its arguments alone, while osDescription does the
 * reading and appends the result to the caller's string. Sources that cannot be read lead to empty
 * or default text rather than to an error.
 */
#include "log/SystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

std::string getModulePath() {
    char buf[4096];
    // readlink adds no terminating NUL, so the returned count sets the string's length; a path
    // beyond 4095 bytes comes back cut.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string moduleBaseName() {
    std::string path = getModulePath();
    // With an empty path rfind gives npos, and npos + 1 wraps to 0, so the name is simply empty.
    std::string name = path.substr(path.rfind('/') + 1);
    size_t dot = name.rfind('.');
    // "app.bin" becomes "app"; a name whose only dot comes first, such as ".app", stays whole.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

namespace {
std::string osReleaseValue(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Comparing the "=" too keeps the key VERSION from matching a VERSION_ID line.
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return {};
}
}  // namespace

std::string describeOs(const std::string& osRelease, const std::string& kernelRelease,
                       const std::string& kernelVersion, const std::string& machine) {
    std::string name = osReleaseValue(osRelease, "NAME");
    std::string version = osReleaseValue(osRelease, "VERSION");
    if (version.empty()) version = osReleaseValue(osRelease, "VERSION_ID");
    std::string text = name.empty() ? std::string("Linux") : name;
    if (!version.empty()) text += " " + version;
    if (!kernelRelease.empty()) text += " Linux " + kernelRelease;

    // The kernel's build counter is the "#N" that starts its version text.
    long build = 0;
    // "#45-Ubuntu SMP" gives 45; a text without "#" gives build 0.
    size_t hash = kernelVersion.find('#');
    if (hash != std::string::npos) {
        for (size_t i = hash + 1; i < kernelVersion.size() && std::isdigit(static_cast<unsigned char>(kernelVersion[i])); ++i)
            build = build * 10 + (kernelVersion[i] - '0');
    }
    text += "(build " + std::to_string(build) + ")";
    if (machine == "x86_64" || machine == "aarch64" || machine == "ppc64le" || machine == "s390x" ||
        machine == "riscv64")
        text += ", 64-bit";
    else if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0)
        text += ", 32-bit";
    if (text.size() > 255) text.resize(255);
    return text;
}

int osDescription(std::string& out) {
    std::ifstream in("/etc/os-release");
    std::stringstream ss;
    ss << in.rdbuf();
    struct utsname u {};
    if (::uname(&u) != 0) return 1;
    out += describeOs(ss.str(), u.release, u.version, u.machine);
    return 1;
}
