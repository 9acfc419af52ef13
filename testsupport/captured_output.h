// Catching or discarding what the code under test prints, for tests,
// benchmarks and fuzz targets. The redirection is made on the file
// descriptor, so printf, puts, fwrite and perror from any code are caught
// alike, and the C streams are flushed on the way in and out so nothing
// crosses the boundary in a buffer.
#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

// Points descriptor `fd` (1 or 2) at `target` for as long as it lives or
// until restore(); a negative `fd` redirects nothing.
class Redirect {
public:
    Redirect(int fd, int target);
    ~Redirect() { restore(); }
    Redirect(const Redirect &) = delete;
    Redirect &operator=(const Redirect &) = delete;

    void restore();

private:
    int fd_;
    int saved_ = -1;
};

// Everything written to standard output (fd 1) or standard error (fd 2)
// from construction to text(), kept in an anonymous scratch file.
class CapturedOutput {
public:
    explicit CapturedOutput(int fd = 1);
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput &) = delete;
    CapturedOutput &operator=(const CapturedOutput &) = delete;

    // Ends the capture and returns what was written.
    std::string text();

private:
    FILE *file_;
    Redirect redirect_;
};

// What `f()` writes to standard output, or to standard error.
template <typename F>
std::string captured_stdout(F &&f) {
    CapturedOutput out(1);
    f();
    return out.text();
}
template <typename F>
std::string captured_stderr(F &&f) {
    CapturedOutput err(2);
    f();
    return err.text();
}

// Standard output (and, with `with_stderr`, standard error) sent to
// /dev/null while it lives: the program's own printing stays out of a
// benchmark's table or a fuzzer's log.
class SilencedOutput {
public:
    explicit SilencedOutput(bool with_stderr = false);
    ~SilencedOutput();
    SilencedOutput(const SilencedOutput &) = delete;
    SilencedOutput &operator=(const SilencedOutput &) = delete;

private:
    int null_;
    Redirect out_;
    Redirect err_;
};

}  // namespace testsupport
