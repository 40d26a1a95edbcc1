// Writes the generated help file of the HTTP benchmarks: kvBenchChm <folder> <topics>
// [page bytes] compiles a project of that many topics (in folders of 100,
// "f<n/100>/t<n>.htm") with chmcmd into <folder>/generated.chm and prints its path.
// With page bytes, every page is filled with text of its own up to about that size.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fixtures/kvChmProject.h"
#include "fixtures/kvTextCorpus.h"

int main(int argc, char** argv) {
    if ((argc != 3 && argc != 4) || std::atoi(argv[2]) <= 0 || (argc == 4 && std::atoi(argv[3]) <= 0)) {
        std::fprintf(stderr, "usage: kvBenchChm <folder> <topics> [page bytes]\n");
        return 2;
    }
    const int topics = std::atoi(argv[2]);
    std::filesystem::create_directories(argv[1]);
    kvtest::ChmProject project = kvtest::GeneratedChmProject(topics, topics / 5);
    if (argc == 4) {
        const std::size_t pageBytes = static_cast<std::size_t>(std::atoi(argv[3]));
        std::uint32_t seed = 7;
        for (auto& file : project.files) {
            const std::size_t end = file.bytes.rfind("</body>");
            if (end == std::string::npos || file.bytes.size() >= pageBytes) continue;
            file.bytes.insert(end, "<p>" + kvtest::MakeHelpText(pageBytes - file.bytes.size(), ++seed) + "</p>\n");
        }
    }
    const std::filesystem::path chm = kvtest::CompileChm(project, argv[1]);
    if (chm.empty()) {
        std::fprintf(stderr, "kvBenchChm: chmcmd did not compile the project\n");
        return 1;
    }
    std::printf("%s\n", chm.c_str());
    return 0;
}
