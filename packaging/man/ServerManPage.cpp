// Writes the manual page orvo-server(8) to standard output: its options from the server's own
// --help text, its settings (with their defaults, ranges and which ones SIGHUP applies) from the
// settings table, so that the page says what the program does. Run by the build.
//   orvo-server-manpage VERSION > orvo-server.8

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "app/SettingsTable.h"
#include "app/Startup.h"
#include "base/Charset.h"

namespace {

// Plain text for a roff line: backslashes doubled, a leading dot or quote kept from being a
// request, hyphens of options as minus signs.
std::string roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        // The escapes added by the callers must not pass through here, or their backslashes would
        // print as text; only plain words are given to this function.
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    // The prefix is a zero-width character, so it changes nothing in print; without it a text such
    // as ".ini files" would be read as an unknown request and vanish from the page.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

// Markdown of the table (`code`) as roff: code in bold.
std::string markdown(const std::string& text) {
    std::string out;
    bool code = false;
    std::string plain;
    // Each run of plain text is escaped on its own before a font change is appended, because
    // escaping the finished string would also double the backslashes of the font changes.
    auto flush = [&] {
        out += roff(plain);
        plain.clear();
    };
    for (char c : text) {
        if (c == '`') {
            flush();
            out += code ? "\\fR" : "\\fB";
            code = !code;
        } else {
            plain += c;
        }
    }
    flush();
    // A backtick without its partner would otherwise leave bold on for the lines that follow.
    if (code) out += "\\fR";
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

struct Option {
    std::string form;
    std::string text;
};

// The usage text's parts: the synopsis, the description paragraphs, the options and the closing
// paragraph on the exit status.
struct Usage {
    std::string synopsis;
    std::vector<std::string> description;
    std::vector<Option> options;
    std::string exitStatus;
};

std::string trim(const std::string& s) {
    // Only spaces are stripped. A blank string returns early, so the last-character search below
    // always finds something: "  ab " gives b = 2, last = 3 and a length of 2.
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Reads the text line by line and only moves forward through the four parts: the first line is the
// synopsis, "options:" ends the description, and the first empty line after that starts the
// closing paragraph. The help text must keep this shape for the page to come out complete.
Usage parseUsage(const std::string& text) {
    Usage u;
    std::istringstream in(text);
    std::string line;
    enum { Head, Description, Options, Closing } part = Head;
    std::string paragraph;
    auto endParagraph = [&] {
        if (!paragraph.empty()) u.description.push_back(paragraph);
        paragraph.clear();
    };
    while (std::getline(in, line)) {
        if (part == Head) {
            // Drops the label up to the first colon. Without a colon npos + 1 wraps to 0 and the
            // whole line is kept.
            u.synopsis = trim(line.substr(line.find(':') + 1));
            part = Description;
        } else if (part == Description) {
            if (line == "options:") {
                endParagraph();
                part = Options;
            } else if (line.empty()) {
                endParagraph();
            } else {
                // Wrapped lines are joined with one space, since the page is filled again to the
                // reader's width.
                paragraph += (paragraph.empty() ? "" : " ") + line;
            }
        } else if (part == Options) {
            if (line.empty()) {
                part = Closing;
            } else if (line.rfind("  -", 0) == 0) {
                // "  -c, --config PATH   text": the text starts after a gap of two spaces or more.
                size_t gap = line.find("  ", 2);
                Option o;
                // The search began after the two-space indent, so the single spaces inside the
                // form do not match. In "  -c, --config PATH   text" the gap is at 19 and the form
                // becomes "-c, --config PATH". With no gap the whole line is the form and the text
                // comes from the lines below it.
                o.form = trim(line.substr(0, gap));
                if (gap != std::string::npos) o.text = trim(line.substr(gap));
                u.options.push_back(o);
            } else if (!u.options.empty()) {
                // A line that does not start an option continues the text of the latest one.
                std::string& t = u.options.back().text;
                t += (t.empty() ? "" : " ") + trim(line);
            }
        } else {
            u.exitStatus += (u.exitStatus.empty() ? "" : " ") + line;
        }
    }
    // Keeps a last paragraph when the text ends without an "options:" line; otherwise the
    // paragraph is already empty and nothing is added.
    endParagraph();
    return u;
}

// "-c, --config PATH" as roff: each option word in bold, its argument in italics.
std::string optionForm(const std::string& form) {
    std::string out;
    std::istringstream words(form);
    std::string word;
    while (words >> word) {
        if (!out.empty()) out += " ";
        // The comma is set aside so that it stays in the roman font: "-c," becomes a bold -c
        // followed by a plain comma.
        bool comma = !word.empty() && word.back() == ',';
        if (comma) word.pop_back();
        out += (word[0] == '-' ? "\\fB" : "\\fI") + roff(word) + "\\fR" + (comma ? "," : "");
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string version = argc > 1 ? argv[1] : "";
    const Usage usage = parseUsage(usageText());
    std::string page;
    // One call makes one input line. Requests such as .TP are recognised only at the start of a
    // line, so they can't be joined with the text they apply to.
    auto add = [&page](const std::string& line) { page += line + "\n"; };

    add(".TH ORVO\\-SERVER 8 \"\" \"orvo\\-server " + roff(version) + "\" \"System Administration\"");
    add(".SH NAME");
    add("orvo\\-server \\- ranking and player\\-data server for the game servers of a rhythm game");
    add(".SH SYNOPSIS");
    add(".B /usr/lib/orvo/orvo\\-server");
    // The program name is cut off at the first space because the line above already prints it with
    // its installed path.
    add(roff(usage.synopsis.substr(usage.synopsis.find(' ') + 1)));
    add(".SH DESCRIPTION");
    add("Orvo Server keeps per\\-song top\\-ten rankings of couples and players, song play counts and");
    add("players' music lists in MariaDB, relays notices between game servers, and serves a small");
    add("administration page. As a service it runs as");
    add(".B orvo\\-server.service");
    add("(or one instance per settings file,");
    add(".BR orvo\\-server@ NAME .service ,");
    add("reading");
    add(".IR /etc/orvo/ NAME .ini );");
    add("see the README in");
    add(".IR /usr/share/doc/orvo\\-server .");
    for (const std::string& p : usage.description) {
        add(".PP");
        add(roff(p));
    }
    add(".SH OPTIONS");
    for (const Option& o : usage.options) {
        add(".TP");
        add(optionForm(o.form));
        add(roff(o.text));
    }
    add(".SH SIGNALS");
    add(".TP");
    // Unlike the options and settings, the signal texts are written out here, with the setting
    // names StopDrainMs and CrashCore in them, and must be changed by hand along with the server's
    // behaviour.
    add("\\fBSIGINT\\fR, \\fBSIGTERM\\fR, \\fBSIGQUIT\\fR");
    add("stop the server: it accepts no more connections, reads what the game servers have sent,");
    add("enters the queued results (for up to \\fBStopDrainMs\\fR) and exits with status 0. A second");
    add("\\fBSIGINT\\fR or \\fBSIGTERM\\fR during a stop ends the process at once.");
    add(".TP");
    add("\\fBSIGHUP\\fR");
    std::string reloads;
    for (const Setting& s : settingsTable())
        if (s.reloads) reloads += std::string(reloads.empty() ? "" : ", ") + "\\fB" + roff(s.key) + "\\fR";
    add("reopens the log files and applies the settings " + reloads +
        " again, naming the others that changed (they wait for a restart); it never stops the server.");
    add(".TP");
    add("\\fBSIGSEGV\\fR, \\fBSIGBUS\\fR, \\fBSIGFPE\\fR, \\fBSIGILL\\fR, \\fBSIGABRT\\fR");
    add("write a crash report (and, unless \\fBCrashCore\\fR is \\fBsystem\\fR, a core file of its own)");
    add("to the working folder before the process ends.");
    add(".SH SETTINGS");
    add("The settings file is an INI file; every key may be left out and then takes its default.");
    add(".B orvo\\-server \\-\\-print\\-config");
    add("prints a complete one with the values a server would use.");
    // A heading is written whenever the section differs from the previous row's, so the table must
    // keep the rows of a section together or its heading appears twice.
    std::string section;
    for (const Setting& s : settingsTable()) {
        if (section != s.section) {
            section = s.section;
            add(".SS [" + roff(section) + "]");
        }
        add(".TP");
        // shownDefault takes precedence over the real default. defaultValue is dereferenced when
        // shownDefault is null, so a row needs at least one of them; an empty result prints as
        // "(empty)".
        std::string shown = s.shownDefault ? s.shownDefault : *s.defaultValue ? s.defaultValue : "";
        add("\\fB" + roff(s.key) + "\\fR=" + (shown.empty() ? "(empty)" : markdown(shown)));
        // The rule is shown for numbers only. The facts are joined with "; ", so a reloadable
        // number reads "(rule; SIGHUP applies a change)", and a setting without facts gets no such
        // line.
        std::string facts = s.isNumber() ? s.rule : "";
        if (s.reloads) facts += std::string(facts.empty() ? "" : "; ") + "SIGHUP applies a change";
        if (s.secret) facts += std::string(facts.empty() ? "" : "; ") + "never shown by --print-config";
        add(markdown(s.effect));
        if (!facts.empty()) add("(" + roff(facts) + ")");
    }
    add(".SH EXIT STATUS");
    // Skips the label of the closing paragraph together with its colon and space, so the help text
    // must end with a paragraph that has such a label.
    add(roff(usage.exitStatus.substr(usage.exitStatus.find(':') + 2)));
    add(".SH FILES");
    add(".TP");
    add(".I /etc/orvo/orvo\\-server.ini");
    add("the settings of the packaged service (root:orvo, mode 0640)");
    add(".TP");
    add(".IR /etc/orvo/ NAME .ini");
    add("the settings of the instance \\fBorvo\\-server@\\fINAME\\fB.service\\fR, which works in");
    add(".IR /var/lib/orvo/ NAME");
    add("and logs to");
    add(".IR /var/log/orvo/ NAME");
    add(".TP");
    add(".I /var/lib/orvo");
    add("the working folder: failed\\-statement files and crash reports");
    add(".TP");
    add(".I /var/log/orvo");
    add("the channel logs, one folder per run");
    add(".SH SEE ALSO");
    add(".BR orvo\\-gs (1),");
    add(".BR orvo\\-bench (1),");
    add(".BR orvo\\-replay (8),");
    add(".BR systemctl (1),");
    add(".BR journalctl (1),");
    add(".BR coredumpctl (1)");
    // The table's texts are compiled to GBK, as every literal of the server.
    std::string utf8 = gbkToUtf8(page);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    // Output is buffered, so a write error may surface only at this flush; the status of 1 then
    // lets the build stop instead of keeping a cut-off page.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
