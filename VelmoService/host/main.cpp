// velmoservice entry point. Only the last command-line token counts.
#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    // A peer that resets a stream must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const char* mode = argc > 1 ? argv[argc - 1] : "";
    if (std::strcmp(mode, "/RunConsole") == 0) {
        std::puts("velmoservice: the service host is not built yet; nothing to run.");
        return 0;
    }
    std::puts("Usage: velmoservice /RunConsole | /RunService | /InstallService | /UninstallService");
    return 1;
}
