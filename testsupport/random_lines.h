// Lines of a price file put together from random pieces, for holding a line
// parser against a strtok reading of the same line: runs of commas at either
// end and between fields, and in the number columns, half the time, a plain
// number.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace testsupport {

struct LineShape {
    int fewest_fields;  // a line has this many fields and up to 4 more
    int first_number;   // the first field that holds a number
    int plain_first;    // pieces[plain_first] and the plain_count - 1 after it
    int plain_count;    // are plain numbers
};

inline std::string random_line(std::mt19937 &gen, const std::vector<std::string> &pieces, const LineShape &shape) {
    auto pick = [&](int n) { return (int)(gen() % (unsigned)n); };
    const int npieces = (int)pieces.size();
    std::string line(pick(3) == 0 ? pick(3) : 0, ',');
    const int nfields = shape.fewest_fields + pick(5);
    for (int k = 0; k < nfields; k++) {
        if (k > 0) line += std::string(pick(6) == 0 ? 2 + pick(2) : 1, ',');
        line += k >= shape.first_number && pick(2) == 0 ? pieces[shape.plain_first + pick(shape.plain_count)]
                                                        : pieces[pick(npieces)];
    }
    if (pick(4) == 0) line += ",,";
    return line;
}

}  // namespace testsupport
