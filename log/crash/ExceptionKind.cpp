/*
 * Maps a signal to a numeric exception code and a phrase for it. kindOf picks the code from the
 * signal and its si_code, then has kindText look the phrase up in kKinds. Nothing is allocated and
 * the phrases are string literals, so the text of a returned Kind stays valid for the whole run.
 */
#include "log/crash/ExceptionKind.h"

#include <signal.h>

namespace crashreport {

namespace {

// kindOf never yields 0xE06D7363; the crash handler looks its text up here directly when
// terminate() has recorded an exception.
const Kind kKinds[] = {
    {0x40010005, "a Control-C"},
    {0x40010008, "a Control-Break"},
    {0x80000002, "a Datatype Misalignment"},
    {0x80000003, "a Breakpoint"},
    {0xC0000005, "an Access Violation"},
    {0xC0000006, "an In Page Error"},
    {0xC0000017, "a No Memory"},
    {0xC000001D, "an Illegal Instruction"},
    {0xC0000025, "a Noncontinuable Exception"},
    {0xC0000026, "an Invalid Disposition"},
    {0xC000008C, "a Array Bounds Exceeded"},
    {0xC000008D, "a Float Denormal Operand"},
    {0xC000008E, "a Float Divide by Zero"},
    {0xC000008F, "a Float Inexact Result"},
    {0xC0000090, "a Float Invalid Operation"},
    {0xC0000091, "a Float Overflow"},
    {0xC0000092, "a Float Stack Check"},
    {0xC0000093, "a Float Underflow"},
    {0xC0000094, "an Integer Divide by Zero"},
    {0xC0000095, "an Integer Overflow"},
    {0xC0000096, "a Privileged Instruction"},
    {0xC00000FD, "a Stack Overflow"},
    {0xC0000142, "a DLL Initialization Failed"},
    {0xE06D7363, "a Microsoft C++ Exception"},
};

}  // namespace

const char* kindText(uint32_t code) {
    for (const Kind& k : kKinds)
        if (k.code == code) return k.text;
    return "an Unknown exception type";
}

Kind kindOf(int signo, int siCode) {
    // The signal number stays when no case below replaces it: a SIGSEGV sent by kill has si_code 0
    // and ends as code 11 with the unknown text.
    uint32_t code = static_cast<uint32_t>(signo);
    if (siCode > 0) {
        switch (signo) {
            case SIGSEGV:
                code = 0xC0000005;
                break;
            case SIGBUS:
                // Only a misaligned address is told apart; the other SIGBUS codes, such as an
                // access beyond the end of a mapped file, count as page errors.
                code = siCode == BUS_ADRALN ? 0x80000002 : 0xC0000006;
                break;
            case SIGILL:
                code = (siCode == ILL_PRVOPC || siCode == ILL_PRVREG) ? 0xC0000096 : 0xC000001D;
                break;
            case SIGFPE:
                switch (siCode) {
                    case FPE_INTDIV: code = 0xC0000094; break;
                    case FPE_INTOVF: code = 0xC0000095; break;
                    case FPE_FLTDIV: code = 0xC000008E; break;
                    case FPE_FLTOVF: code = 0xC0000091; break;
                    case FPE_FLTUND: code = 0xC0000093; break;
                    case FPE_FLTRES: code = 0xC000008F; break;
                    case FPE_FLTSUB: code = 0xC000008C; break;
                    default: code = 0xC0000090; break;  // FPE_FLTINV and anything newer
                }
                break;
            default:
                break;
        }
    }
    return Kind{code, kindText(code)};
}

}  // namespace crashreport
