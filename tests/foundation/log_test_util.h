#pragma once
// A temporary directory for log files, removed again when the test ends.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/velmo-log-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string file(int index) const { return path + "/Velmo_c." + std::to_string(index) + ".txt"; }
    std::string path;
};

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The text behind the "<stamp> <context> - " head of a file line.
inline std::string textOfFileLine(const std::string& line) {
    size_t dash = line.find(" - ");
    return dash == std::string::npos ? std::string() : line.substr(dash + 3);
}
