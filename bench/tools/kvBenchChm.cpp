// Writes the generated help file of the HTTP benchmarks: kvBenchChm <folder> <topics>
// compiles a project of that many topics (in folders of 100, "f<n/100>/t<n>.htm") with
// chmcmd into <folder>/generated.chm and prints its path.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fixtures/kvChmProject.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::atoi(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: kvBenchChm <folder> <topics>\n");
        return 2;
    }
    const int topics = std::atoi(argv[2]);
    std::filesystem::create_directories(argv[1]);
    const std::filesystem::path chm = kvtest::CompileChm(kvtest::GeneratedChmProject(topics, topics / 5), argv[1]);
    if (chm.empty()) {
        std::fprintf(stderr, "kvBenchChm: chmcmd did not compile the project\n");
        return 1;
    }
    std::printf("%s\n", chm.c_str());
    return 0;
}
