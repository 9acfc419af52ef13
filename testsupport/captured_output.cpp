/*
 * Redirection works by saving a duplicate of the descriptor and pointing the descriptor elsewhere
 * until restore() puts the duplicate back. Capturing and silencing both build on this, and each
 * restores before closing its target.
 */
#include "captured_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {

namespace {

FILE *stream_of(int fd) { return fd == 2 ? stderr : stdout; }

FILE *scratch_file() {
    FILE *f = tmpfile();
    if (f == nullptr) abort();
    return f;
}

}  // namespace

Redirect::Redirect(int fd, int target) : fd_(fd) {
    // saved_ stays -1 here, so restore() does nothing.
    if (fd_ < 0) return;
    fflush(stream_of(fd_));
    saved_ = dup(fd_);
    if (saved_ < 0 || dup2(target, fd_) < 0) abort();
}

void Redirect::restore() {
    if (saved_ < 0) return;
    // Text still in the stream's buffer must reach the target before the descriptor moves back.
    fflush(stream_of(fd_));
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
}

// The scratch file is opened before the redirection (members are made in
// order of declaration), so `redirect_` can point the descriptor at it.
CapturedOutput::CapturedOutput(int fd) : file_(scratch_file()), redirect_(fd, fileno(file_)) {}

CapturedOutput::~CapturedOutput() {
    redirect_.restore();
    fclose(file_);
}

std::string CapturedOutput::text() {
    redirect_.restore();
    std::string out;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    // Reading by explicit offset ignores the file position, which the captured writes left at the
    // end, so a second call returns the same text.
    while ((n = pread(fileno(file_), buf, sizeof buf, at)) > 0) {
        out.append(buf, (size_t)n);
        at += n;
    }
    return out;
}

SilencedOutput::SilencedOutput(bool with_stderr)
    : null_(open("/dev/null", O_WRONLY)), out_(1, null_), err_(with_stderr ? 2 : -1, null_) {}

SilencedOutput::~SilencedOutput() {
    out_.restore();
    err_.restore();
    close(null_);
}

}  // namespace testsupport
