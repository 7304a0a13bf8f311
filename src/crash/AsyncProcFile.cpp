/*
 * Reads small text files into a caller's buffer and picks numbers, names and valid UTF-8 out of
 * the bytes. It uses only open, read and close and works on memory the caller passes in, with no
 * allocation and no shared state. A typical path builds a file name with the number formatter,
 * reads the file whole, then hands the NUL-terminated text to the status or stat parser. The stat
 * parser returns a pointer into that text, so the buffer must outlive the result.
 */
#include "crash/AsyncProcFile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace crash {

ssize_t rvcrash_async_read_file(const char* path, char* buffer, size_t size) {
    if (size == 0)
        return -1;
    // The buffer is a valid empty string from here on, even when open fails.
    buffer[0] = '\0';
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t total = 0;
    bool failed = false;
    // The last byte is kept for the NUL, so a longer file is cut at size - 1 bytes and still
    // counts as a success.
    while (total + 1 < size) {
        const ssize_t n = read(fd, buffer + total, size - 1 - total);
        // An interrupted read is repeated before `failed` is set, so a signal does not turn into
        // an error.
        if (n < 0 && errno == EINTR)
            continue;
        failed = n < 0;
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    close(fd);
    // An error part way through drops what was already read, so the caller never parses half a
    // file as if it were whole.
    buffer[failed ? 0 : total] = '\0';
    return failed ? -1 : static_cast<ssize_t>(total);
}

bool rvcrash_async_numbered_path(char* out, size_t size, const char* prefix, int64_t number,
                                 const char* suffix) {
    char digits[20];
    size_t count = 0;
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value
    // does not fit the signed type.
    uint64_t magnitude = number < 0 ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
    do {
        // Digits come out lowest first, 305 as 5, 0, 3, and are written back from the end below.
        // Even 2^63 needs just 19 places.
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t at = 0;
    auto put = [&](char c) {
        if (at + 1 >= size)
            return false;
        out[at++] = c;
        return true;
    };
    bool fits = size > 0;
    for (const char* p = prefix; fits && *p; ++p)
        fits = put(*p);
    if (fits && number < 0)
        fits = put('-');
    while (fits && count > 0)
        fits = put(digits[--count]);
    for (const char* p = suffix; fits && *p; ++p)
        fits = put(*p);
    if (size > 0)
        out[fits ? at : 0] = '\0';
    return fits;
}

namespace {

int digit_value(char c, int base) {
    int value = -1;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    // A letter is no digit in base 10, so "12ab" gives 12 in base 10 but 0x12ab in base 16.
    return value < base ? value : -1;
}

// The number at `p` after any blanks; false when there is no digit.
bool parse_number(const char* p, int base, uint64_t* value) {
    while (*p == ' ' || *p == '\t')
        ++p;
    uint64_t result = 0;
    bool any = false;
    for (int d; (d = digit_value(*p, base)) >= 0; ++p) {
        result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        any = true;
    }
    *value = result;
    return any;
}

} // namespace

bool rvcrash_async_status_number(const char* status, const char* name, int base, uint64_t* value) {
    for (const char* line = status; *line;) {
        const char* p = line;
        const char* n = name;
        while (*n && *p == *n) {
            ++p;
            ++n;
        }
        // The name must end where the separator starts: "cpu" matches "cpu 5" but not "cpu0 5".
        if (*n == '\0' && (*p == ':' || *p == ' '))
            return parse_number(p + 1, base, value);
        while (*line && *line != '\n')
            ++line;
        if (*line == '\n')
            ++line;
    }
    return false;
}

bool rvcrash_async_parse_stat(const char* text, size_t length, rvcrash_proc_stat* stat) {
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so the fields after
    // it count from the last ')'.
    const char* open = nullptr;
    const char* close = nullptr;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '(' && open == nullptr)
            open = text + i;
        // Overwritten at each ')', so the last one wins: "7 (a) b) S 1" gives the name "a) b" and
        // parent 1.
        if (text[i] == ')')
            close = text + i;
    }
    if (open == nullptr || close == nullptr || close < open)
        return false;
    stat->name = open + 1;
    stat->name_length = static_cast<size_t>(close - open - 1);
    // Fields from 3 on: state (3), ppid (4), ..., starttime (22).
    // A field the text lacks stays 0.
    const char* end = text + length;
    const char* p = close + 1;
    stat->parent = 0;
    stat->start_ticks = 0;
    for (int field = 3; p < end && field <= 22; ++field) {
        while (p < end && *p == ' ')
            ++p;
        uint64_t value = 0;
        if (field == 4 && parse_number(p, 10, &value))
            stat->parent = static_cast<pid_t>(value);
        if (field == 22 && parse_number(p, 10, &value))
            stat->start_ticks = value;
        while (p < end && *p != ' ')
            ++p;
    }
    return true;
}

size_t rvcrash_async_utf8_prefix(const char* bytes, size_t size) {
    size_t valid = 0;
    size_t at = 0;
    while (at < size && bytes[at] != '\0') {
        const auto lead = static_cast<uint8_t>(bytes[at]);
        size_t follow;
        if (lead < 0x80)
            follow = 0;
        else if ((lead & 0xe0) == 0xc0)
            follow = 1;
        else if ((lead & 0xf0) == 0xe0)
            follow = 2;
        else if ((lead & 0xf8) == 0xf0)
            follow = 3;
        else
            break;
        // A sequence cut off by the end of the buffer is left out whole: of a three-byte character
        // with two bytes present, none count.
        if (at + follow >= size && follow > 0)
            break;
        bool ok = true;
        for (size_t i = 1; i <= follow && ok; ++i)
            ok = (static_cast<uint8_t>(bytes[at + i]) & 0xc0) == 0x80;
        if (!ok)
            break;
        at += follow + 1;
        valid = at;
    }
    return valid;
}

} // namespace crash
