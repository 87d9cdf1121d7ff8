// velmo desktop client entry point.
#include <cstdio>

int main() {
    std::puts("velmo: the desktop client is not built yet.");
    return 0;
}
