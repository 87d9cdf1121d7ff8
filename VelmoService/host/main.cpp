// velmoservice entry point.
#include <csignal>
#include <sys/stat.h>

#include "ServiceHost.h"

int main(int argc, char** argv) {
    // A client that resets its connection must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Files and sockets the service makes are private unless it widens them itself.
    ::umask(077);
    return serviceEntry(argc, argv);
}
