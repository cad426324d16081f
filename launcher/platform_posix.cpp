// POSIX implementation of the launcher's platform interface (Linux).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "base/spawn_setup.h"
#include "launcher/platform.h"

extern char** environ;

namespace calvadi::launcher {
namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void repair_standard_streams() {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd < 0) continue;
        if (null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

int remove_quarantine_marks(const std::filesystem::path&) { return 0; }

void show_native_alert(const std::string&) {}

bool open_in_browser(const std::string& url) {
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    std::string program(opener);
    std::string argument(url);
    char* argv[] = {program.data(), argument.data(), nullptr};
    // The browser it starts must not inherit the launcher's blocked stop signals.
    SpawnSetup setup;
    pid_t child = 0;
    if (posix_spawnp(&child, opener, &setup.actions, &setup.attributes, argv, environ) != 0)
        return false;
    // Reap the opener in the background so it never lingers as a zombie.
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

int pick_free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("cannot create a socket to find a free port");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot bind a loopback port");
    return ntohs(address.sin_port);
}

void block_stop_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_stop_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void idle_until_interrupted() {
    const sigset_t set = stop_signals();
    const timespec one_hour{3600, 0};
    while (sigtimedwait(&set, nullptr, &one_hour) < 0) {
        // EAGAIN: the hour passed; EINTR: another signal. Either way, keep waiting.
    }
}

}  // namespace calvadi::launcher
