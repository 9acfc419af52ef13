// The two line readers held to each other: read_bar_line, which reads a
// stretch at a time, gives read_line's lines up to their first NUL, with the
// same line numbers, results and buffer sizes.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "line_reader.h"

namespace {

struct ReadStep {
    LineRead got;
    long number;
    std::string line;  // up to the line's first NUL: the part the reader uses
    size_t length;
    size_t capacity;  // the buffer grows at the same bytes
};

// Every read of `text` by `read` until it gives something other than a line.
template <typename Read>
std::vector<ReadStep> read_all(const std::string &text, Read read) {
    std::string buf = text;
    FILE *f = fmemopen(buf.empty() ? nullptr : buf.data(), buf.empty() ? 1 : buf.size(), "r");
    EXPECT_NE(f, nullptr);
    LineReader r;
    r.file = f;
    std::vector<ReadStep> steps;
    for (;;) {
        const LineRead got = read(&r);
        steps.push_back({got, r.number, got == LineRead::Line ? std::string(r.line) : "", r.length, r.capacity});
        if (got != LineRead::Line) break;
    }
    free_line_reader(&r);
    fclose(f);
    return steps;
}

}  // namespace

TEST(LineReader, ReadBarLineGivesReadLinesLines) {
    // Lines of lengths on either side of the buffer's sizes (1024, 2048,
    // 4096 bytes with the NUL), some with NUL bytes inside, close to the
    // buffer's end among them, with and without a last line end.
    std::mt19937 gen(5);
    auto pick = [&](int n) { return (int)(gen() % (unsigned)n); };
    const int sizes[] = {0, 1, 2, 1021, 1022, 1023, 1024, 1025, 2045, 2046, 2047, 2048, 2049, 4094, 4095, 4096};
    for (int t = 0; t < 400; t++) {
        std::string text;
        const int lines = 1 + pick(6);
        for (int k = 0; k < lines; k++) {
            const int len = pick(3) == 0 ? pick(60) : sizes[pick(16)];
            std::string line;
            for (int i = 0; i < len; i++) line += (char)('a' + pick(26));
            for (int z = pick(4) == 0 ? 1 + pick(3) : 0; z > 0 && len > 0; z--) {
                const int at = pick(2) == 0 ? len - 1 - pick(3 < len ? 3 : len) : pick(len);
                line[at < 0 ? 0 : at] = '\0';
            }
            text += line;
            if (k + 1 < lines || pick(2) == 0) text += '\n';
        }
        SCOPED_TRACE("text " + std::to_string(t) + " of " + std::to_string(text.size()) + " bytes");
        const std::vector<ReadStep> want = read_all(text, read_line);
        const std::vector<ReadStep> got = read_all(text, read_bar_line);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            SCOPED_TRACE("read " + std::to_string(i));
            EXPECT_EQ(got[i].got, want[i].got);
            EXPECT_EQ(got[i].number, want[i].number);
            EXPECT_EQ(got[i].line, want[i].line);
            EXPECT_EQ(got[i].length, want[i].line.size() < want[i].length ? want[i].line.size() : want[i].length);
            EXPECT_EQ(got[i].capacity, want[i].capacity);
        }
    }
}
