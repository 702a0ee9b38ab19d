// A run in a fresh copy of this process (fork) whose text comes back through
// a pipe. The child touches nothing of this process's memory, so two runs
// started one after the other begin from the same state.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

struct ForkedRun {
    pid_t pid = -1;
    int fd = -1;
};

// Starts a child that returns text() through the returned descriptor.
template <class Text>
ForkedRun startForked(Text text) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string out = text();
        const char* p = out.data();
        size_t left = out.size();
        while (left > 0) {
            const ssize_t n = write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= size_t(n);
        }
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    return {pid, fds[0]};
}

// Everything the child wrote, with an ERROR line if it did not end cleanly.
inline std::string outputOf(ForkedRun c) {
    if (c.pid < 0) return "ERROR: no child\n";
    std::string out;
    char chunk[65536];
    for (ssize_t n; (n = read(c.fd, chunk, sizeof chunk)) > 0;) out.append(chunk, size_t(n));
    close(c.fd);
    int status = 0;
    waitpid(c.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "ERROR: the child did not end cleanly\n";
    return out;
}
