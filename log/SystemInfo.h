#pragma once
// Facts about the executable and the host, as the server reports them.

#include <string>

/// Full path of the running executable (empty when it cannot be had).
std::string getModulePath();
/// The executable's file name without folder and without the text from its last dot on.
std::string moduleBaseName();

/// Appends a one-line description of the host operating system to out, in the form
/// "<vendor and product> <release>(build N), 64-bit", cut to 255 bytes so that it fits one
/// length-prefixed string. Returns 1 (also when nothing could be read).
int osDescription(std::string& out);

/// The same description built from given inputs, for tests: the os-release file's text, the
/// kernel release and version texts and the machine name.
std::string describeOs(const std::string& osRelease, const std::string& kernelRelease,
                       const std::string& kernelVersion, const std::string& machine);
