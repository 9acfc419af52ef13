// Reading a text file one physical line at a time, lines of any length up to
// MAX_LINE_BYTES, telling the end of the file apart from a failed read:
// read_line, a byte at a time, for the price-history readers; read_bar_line,
// a stretch at a time, for closecast's bar reader.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The longest line a reader takes, its line end not counted: no input can make
// a reader hold more than this (plus the line end and a NUL) for one line.
constexpr size_t MAX_LINE_BYTES = (size_t)64 << 20;
// The message for a longer line, with its physical line number.
constexpr const char *LINE_TOO_LONG_FORMAT = "Line %ld is longer than 64 MiB\n";

enum class LineRead {
    Line,      // a line is in the buffer
    End,       // the end of the file: no byte was left
    TooLong,   // the line has more than MAX_LINE_BYTES characters before its end
    NoMemory,  // the buffer could not grow to hold the line
    Failed,    // the read failed; `error` holds its errno
};

struct LineReader {
    FILE *file = nullptr;
    char *line = nullptr;  // the line with its line end (if it has one), NUL-terminated
    size_t length = 0;     // bytes of the line, line end and any NUL bytes inside it included
    size_t capacity = 0;   // bytes obtained for `line`
    long number = 0;       // physical line number of the line read last, from 1
    int error = 0;         // errno of the failed read
};

// Doubles r->line, from 1024 bytes up to MAX_LINE_BYTES + 2 (the longest
// line and its NUL); false when no memory is left.
inline bool grow_line(LineReader *r) {
    size_t grown = r->capacity == 0 ? 1024 : r->capacity * 2;
    if (grown > MAX_LINE_BYTES + 2) grown = MAX_LINE_BYTES + 2;
    char *p = static_cast<char *>(realloc(r->line, grown));
    if (p == nullptr) return false;
    r->line = p;
    r->capacity = grown;
    return true;
}

// Reads the next line of r->file into r->line, reusing and growing one buffer.
// A NUL byte is kept as a character of the line; only '\n' ends it.
inline LineRead read_line(LineReader *r) {
    r->length = 0;
    r->number++;
    for (;;) {
        const int c = getc_unlocked(r->file);
        if (c == EOF) {
            if (ferror(r->file)) {
                r->error = errno != 0 ? errno : EIO;
                return LineRead::Failed;
            }
            if (r->length == 0) return LineRead::End;
            break;  // a last line without a line end
        }
        if (c != '\n' && r->length == MAX_LINE_BYTES) return LineRead::TooLong;
        // Room for this byte and the NUL.
        if (r->length + 2 > r->capacity && !grow_line(r)) return LineRead::NoMemory;
        r->line[r->length++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    r->line[r->length] = '\0';
    return LineRead::Line;
}

// read_line's results for the same input: the same lines up to their first
// NUL byte, line numbers, limit and failures, read by fgets a stretch at a
// time (closecast's bar reader, which splits a line only up to a NUL). The
// line ends at its first NUL, and `length` counts the bytes in front of it
// (all of the line's, line end included, if it has none).
//
// fgets_unlocked searches the stdio buffer for the line end and copies a
// stretch at a time. It stops at the line end as getc does, so a pipe is
// never waited on for more than the line; and the buffer grows only when it
// is full and another byte follows, at the same bytes as in read_line. The
// line kept is the text in front of its first NUL, which is all that
// closecast's header test and splitting read.
inline LineRead read_bar_line(LineReader *r) {
    size_t length = 0;  // bytes of the line so far, NULs included
    size_t before_nul = SIZE_MAX;  // bytes in front of its first NUL, once one is seen
    r->length = 0;
    r->number++;
    FILE *f = r->file;
    for (;;) {
        if (length + 2 > r->capacity) {
            // No room left: is there one more byte, and does it fit?
            const int c = getc_unlocked(f);
            if (c == EOF) {
                if (ferror(f)) {
                    r->error = errno != 0 ? errno : EIO;
                    return LineRead::Failed;
                }
                if (length == 0) return LineRead::End;
                break;
            }
            if (c != '\n' && length == MAX_LINE_BYTES) return LineRead::TooLong;
            if (!grow_line(r)) return LineRead::NoMemory;
            if (c == '\0' && before_nul == SIZE_MAX) before_nul = length;
            r->line[length++] = static_cast<char>(c);
            if (c == '\n') break;
            continue;
        }
        char *s = r->line + length;
        const size_t room = r->capacity - length;  // fgets reads room - 1 bytes at most
        if (fgets_unlocked(s, (int)room, f) == nullptr) {
            if (ferror(f)) {
                r->error = errno != 0 ? errno : EIO;
                return LineRead::Failed;
            }
            if (length == 0) return LineRead::End;
            break;
        }
        // fgets stopped at the line end, at a full buffer or at the end of
        // the file. Without a NUL byte in the line, its NUL tells which; with
        // one, the line end is the first '\n' (only the last byte can be
        // one), and without that the buffer was full, unless the file ended.
        // At the end of the file the bytes behind a NUL are not told apart
        // from those of earlier lines, but they are not used.
        const size_t text = strlen(s);
        size_t n = text;
        if (n != room - 1 && !(n > 0 && s[n - 1] == '\n') && !feof(f)) {
            const char *nl = static_cast<const char *>(memchr(s, '\n', room - 1));
            n = nl != nullptr ? (size_t)(nl - s) + 1 : room - 1;
        }
        if (text < n && before_nul == SIZE_MAX) before_nul = length + text;
        length += n;
        if (n > 0 && s[n - 1] == '\n') break;
        if (length > MAX_LINE_BYTES) return LineRead::TooLong;
        if (n != room - 1) break;  // the end of the file
    }
    r->length = length < before_nul ? length : before_nul;
    r->line[r->length] = '\0';
    return LineRead::Line;
}

// Releases the line buffer; the file stays open.
inline void free_line_reader(LineReader *r) {
    free(r->line);
    r->line = nullptr;
    r->capacity = 0;
    r->length = 0;
}
