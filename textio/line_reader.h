// Reading a text file one physical line at a time, lines of any length up to
// MAX_LINE_BYTES, telling the end of the file apart from a failed read.
// Used by the price-history readers and by closecast's bar reader.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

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

// Releases the line buffer; the file stays open.
inline void free_line_reader(LineReader *r) {
    free(r->line);
    r->line = nullptr;
    r->capacity = 0;
    r->length = 0;
}
