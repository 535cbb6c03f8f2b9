#include "outputrelay.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::test {

namespace {

bool pipeOf(int fd, struct stat *status)
{
    return ::fstat(fd, status) == 0 && S_ISFIFO(status->st_mode);
}

// One channel: what the test wrote to `from` that `to` has not taken yet.
struct Channel {
    int from = -1;
    int to = -1;
    std::string pending;
    std::size_t sent = 0;

    std::size_t unsent() const { return pending.size() - sent; }
};

// Plain POSIX only: this runs in a forked copy of the test process.
[[noreturn]] void runRelay(Channel *channels, int count, std::size_t boundBytes)
{
    char buffer[65536];
    for (;;) {
        std::size_t kept = 0;
        bool open = false;
        for (int i = 0; i < count; ++i) {
            kept += channels[i].unsent();
            open = open || channels[i].from >= 0;
        }
        if (!open && kept == 0)
            break;
        pollfd fds[4];
        int channelOf[4];
        int used = 0;
        for (int i = 0; i < count; ++i) {
            if (channels[i].from >= 0 && kept < boundBytes) {
                fds[used] = {channels[i].from, POLLIN, 0};
                channelOf[used++] = i;
            }
            if (channels[i].unsent() > 0) {
                fds[used] = {channels[i].to, POLLOUT, 0};
                channelOf[used++] = i;
            }
        }
        if (::poll(fds, nfds_t(used), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int k = 0; k < used; ++k) {
            if (fds[k].revents == 0)
                continue;
            Channel &channel = channels[channelOf[k]];
            if (fds[k].fd == channel.from) {
                const ssize_t got = ::read(channel.from, buffer, sizeof buffer);
                if (got > 0) {
                    channel.pending.append(buffer, std::size_t(got));
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    ::close(channel.from);
                    channel.from = -1;
                }
                continue;
            }
            // A pipe that polls writable takes PIPE_BUF bytes without blocking.
            const std::size_t chunk = std::min<std::size_t>(channel.unsent(), PIPE_BUF);
            const ssize_t written = ::write(channel.to, channel.pending.data() + channel.sent, chunk);
            if (written > 0) {
                channel.sent += std::size_t(written);
            } else if (written < 0 && errno != EINTR && errno != EAGAIN) {
                // Nobody reads any more: what is left has nowhere to go.
                channel.sent = channel.pending.size();
            }
            if (channel.sent == channel.pending.size()) {
                channel.pending.clear();
                channel.sent = 0;
            } else if (channel.sent >= (std::size_t(1) << 20)) {
                channel.pending.erase(0, channel.sent);
                channel.sent = 0;
            }
        }
    }
    ::_exit(0);
}

}  // namespace

void relayOutput(std::size_t boundBytes)
{
    struct stat out {}, err {};
    const bool outIsPipe = pipeOf(STDOUT_FILENO, &out);
    const bool errIsPipe = pipeOf(STDERR_FILENO, &err);
    // CTest gives a test one pipe for both streams. One channel for it keeps their order
    // and each write of up to PIPE_BUF whole (the kernel keeps such a write whole in the
    // relay's pipe); the relay is the only writer of CTest's pipe, so the slices it passes
    // on of a longer write arrive in order, unbroken by any other writer's.
    const bool onePipe = outIsPipe && errIsPipe && out.st_dev == err.st_dev && out.st_ino == err.st_ino;
    // The descriptors each channel serves.
    int served[2][2] = {{-1, -1}, {-1, -1}};
    int used = 0;
    if (onePipe) {
        served[used][0] = STDOUT_FILENO;
        served[used++][1] = STDERR_FILENO;
    } else {
        if (outIsPipe)
            served[used++][0] = STDOUT_FILENO;
        if (errIsPipe)
            served[used++][0] = STDERR_FILENO;
    }
    Channel channels[2];
    int pipes[2][2];
    int count = 0;
    const auto closePipes = [&pipes, &count] {
        for (int i = 0; i < count; ++i) {
            ::close(pipes[i][0]);
            ::close(pipes[i][1]);
        }
    };
    for (int i = 0; i < used; ++i) {
        if (::pipe2(pipes[count], O_CLOEXEC) != 0) {
            std::perror("test output relay: pipe");
            closePipes();
            return;
        }
        channels[count].from = pipes[count][0];
        channels[count].to = served[i][0];
        ++count;
    }
    if (count == 0)
        return;
    std::fflush(nullptr);
    const pid_t relay = ::fork();
    if (relay < 0) {
        std::perror("test output relay: fork");
        closePipes();
        return;
    }
    if (relay == 0) {
        // The relay holds no write end of its own pipes: their end of file is the end of
        // the last writer.
        for (int i = 0; i < count; ++i)
            ::close(pipes[i][1]);
        runRelay(channels, count, boundBytes);
    }
    for (int i = 0; i < count; ++i) {
        for (const int stream : served[i]) {
            if (stream >= 0)
                ::dup2(pipes[i][1], stream);
        }
        ::close(pipes[i][1]);
        ::close(pipes[i][0]);
    }
}

}  // namespace velmora::test
