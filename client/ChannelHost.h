#pragma once
// The engine host: serves the engine channel on a pair of file descriptors
// (the user interface starts velmo with pipes) until the input ends.
#include <string>
#include <vector>

class EnginePipeClient;

// Writes the ready line, then answers each input line with one reply line.
// Returns when the input ends (the window was closed) or the output fails
// (the interface is gone); the exit code is 0 either way.
int runEngineChannel(int in, int out, EnginePipeClient& client, const std::vector<std::string>& arguments);

// argv[1..], each kept when it is valid UTF-8, else "".
std::vector<std::string> entryArguments(int argc, const char* const* argv);
