// velmo desktop client entry point.
#include <csignal>
#include <cstdio>

int main() {
    // A peer that resets a stream must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::puts("velmo: the desktop client is not built yet.");
    return 0;
}
