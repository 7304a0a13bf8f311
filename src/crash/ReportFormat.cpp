/*
 * Turns a signal number, or a signal's code, into text for a crash report. Both lookups scan a
 * constant table and hand back its string; when nothing matches they share one fallback that
 * spells the number into the caller's buffer. No step allocates, locks or calls the C library,
 * which lets them run inside a signal handler.
 */
#include "crash/ReportFormat.h"

#include <csignal>

namespace crash {

namespace {

struct SignalName {
    int signo;
    const char* name;
};

// Linux numbers. Aliases (SIGIOT, SIGPOLL, SIGCLD) come after the name they share a number with, so
// the first match always wins.
const SignalName kSignalNames[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},     {SIGIOT, "SIGIOT"},   {SIGBUS, "SIGBUS"},
    {SIGFPE, "SIGFPE"},       {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},
    {SIGUSR2, "SIGUSR2"},     {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
    {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},
    {SIGTTIN, "SIGTTIN"},     {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},
    {SIGXFSZ, "SIGXFSZ"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"},
    {SIGIO, "SIGIO"},         {SIGPWR, "SIGPWR"},       {SIGSYS, "SIGSYS"},
};

// Keyed by both numbers because codes are counted anew for each signal: 1 is ILL_ILLOPC under
// SIGILL but SEGV_MAPERR under SIGSEGV.
struct CodeName {
    int signo;
    int code;
    const char* name;
};

// Linux si_code values; 0 keeps the no-operation names of the format's table.
const CodeName kCodeNames[] = {
    {SIGILL, 0, "ILL_NOOP"},
    {SIGILL, ILL_ILLOPC, "ILL_ILLOPC"},
    {SIGILL, ILL_ILLOPN, "ILL_ILLOPN"},
    {SIGILL, ILL_ILLADR, "ILL_ILLADR"},
    {SIGILL, ILL_ILLTRP, "ILL_ILLTRP"},
    {SIGILL, ILL_PRVOPC, "ILL_PRVOPC"},
    {SIGILL, ILL_PRVREG, "ILL_PRVREG"},
    {SIGILL, ILL_COPROC, "ILL_COPROC"},
    {SIGILL, ILL_BADSTK, "ILL_BADSTK"},
    {SIGFPE, 0, "FPE_NOOP"},
    {SIGFPE, FPE_INTDIV, "FPE_INTDIV"},
    {SIGFPE, FPE_INTOVF, "FPE_INTOVF"},
    {SIGFPE, FPE_FLTDIV, "FPE_FLTDIV"},
    {SIGFPE, FPE_FLTOVF, "FPE_FLTOVF"},
    {SIGFPE, FPE_FLTUND, "FPE_FLTUND"},
    {SIGFPE, FPE_FLTRES, "FPE_FLTRES"},
    {SIGFPE, FPE_FLTINV, "FPE_FLTINV"},
    {SIGFPE, FPE_FLTSUB, "FPE_FLTSUB"},
    {SIGSEGV, 0, "SEGV_NOOP"},
    {SIGSEGV, SEGV_MAPERR, "SEGV_MAPERR"},
    {SIGSEGV, SEGV_ACCERR, "SEGV_ACCERR"},
    {SIGBUS, 0, "BUS_NOOP"},
    {SIGBUS, BUS_ADRALN, "BUS_ADRALN"},
    {SIGBUS, BUS_ADRERR, "BUS_ADRERR"},
    {SIGBUS, BUS_OBJERR, "BUS_OBJERR"},
    {SIGTRAP, TRAP_BRKPT, "TRAP_BRKPT"},
    {SIGTRAP, TRAP_TRACE, "TRAP_TRACE"},
};

// "#" and the decimal number, without snprintf.
const char* formatNumber(int value, char* buffer, size_t size) {
    // The one bounds check for the writes below: the longest result, "#-2147483648", takes 13
    // bytes with its NUL. A smaller buffer gets an empty string even if the number would fit, and
    // one of size 0 is left unwritten.
    if (size < kSignalNameBufferSize)
        return size > 0 ? (buffer[0] = '\0', buffer) : buffer;
    char digits[11];
    size_t count = 0;
    // Negated as unsigned, since the lowest int has no positive counterpart: it becomes 2147483648
    // without signed overflow.
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    // Runs at least once, so that 0 yields a digit. Digits come out lowest first, hence the
    // backward copy below.
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t at = 0;
    buffer[at++] = '#';
    if (value < 0)
        buffer[at++] = '-';
    while (count > 0)
        buffer[at++] = digits[--count];
    buffer[at] = '\0';
    return buffer;
}

} // namespace

// The result may point into buffer, so it must not outlive it; on a match buffer stays untouched.
const char* rvcrash_async_signal_name(int signo, char* buffer, size_t size) {
    for (const SignalName& entry : kSignalNames)
        if (entry.signo == signo)
            return entry.name;
    return formatNumber(signo, buffer, size);
}

// For SIGSEGV, code 2 gives "SEGV_ACCERR", while -6 (sent by tkill) has no entry and gives "#-6".
const char* rvcrash_async_signal_code_name(int signo, int code, char* buffer, size_t size) {
    for (const CodeName& entry : kCodeNames)
        if (entry.signo == signo && entry.code == code)
            return entry.name;
    return formatNumber(code, buffer, size);
}

} // namespace crash
