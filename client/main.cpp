// velmo, the desktop client: the engine host that the user interface starts
// with pipes. It holds the client's running mark for its whole life (the
// service stops itself once the mark is gone) and serves the engine channel
// on stdin/stdout until the window closes. Diagnostics go to stderr only.
// There is no native window here: the window, its class, DPI scaling, theme,
// size and focus handling, the plugins and COM exist only to host the UI's
// engine in a window of our own, and a UI that has a window owns them.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ChannelHost.h"
#include "NamedMutex.h"
#include "PipeClient.h"
#include "RunningMark.h"

int main(int argc, char** argv) {
    // A service that resets the stream must give an error, not end the client.
    std::signal(SIGPIPE, SIG_IGN);

    // The guard and the mark are one atomic step: of clients started
    // together exactly one gets the lock.
    static NamedMutex runningMark;
    std::string markPath;
    const int taken = takeClientMark(runningMark, defaultClientMarkPlaces(), markPath);
    if (taken == EAGAIN) {
        std::fputs("Another instance of velmo is already running\n", stderr);
        return 1;
    }
    if (taken == kNoRuntimeDir) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::fprintf(stderr, "velmo: cannot take the running mark: XDG_RUNTIME_DIR is %s\n",
                     runtime == nullptr || *runtime == '\0' ? "not set" : "not an absolute path");
        return 1;
    }
    if (taken != 0) {
        std::fprintf(stderr, "velmo: cannot take the running mark %s: %s\n", markPath.c_str(),
                     strerrordesc_np(taken));
        return 1;
    }

    EnginePipeClient client;
    return runEngineChannel(0, 1, client, entryArguments(argc, argv));
}
