// Helper process of the processes tests. Modes:
//   proc_helper exit N            exits with N
//   proc_helper sleep MS          sleeps, then exits with 0
//   proc_helper threads N         runs N threads in all (the main one included) until killed
//   proc_helper argv FILE ARGS... writes its arguments (after FILE), one per line, to FILE
//   proc_helper cwd FILE          writes its current folder to FILE
//   proc_helper record FILE ARGS... appends its arguments, blank-separated, as one line to FILE
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    std::string mode = argv[1];
    if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
    if (mode == "sleep" && argc > 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
        return 0;
    }
    if (mode == "threads" && argc > 2) {
        int n = std::atoi(argv[2]);
        std::vector<std::thread> threads;
        for (int i = 1; i < n; ++i) threads.emplace_back([] {
            while (true) ::pause();
        });
        while (true) ::pause();
    }
    if (mode == "argv" && argc > 2) {
        std::ofstream out(argv[2], std::ios::trunc);
        for (int i = 3; i < argc; ++i) out << argv[i] << "\n";
        return 0;
    }
    if (mode == "cwd" && argc > 2) {
        char buf[4096];
        std::ofstream out(argv[2], std::ios::trunc);
        out << (::getcwd(buf, sizeof buf) ? buf : "");
        return 0;
    }
    if (mode == "record" && argc > 2) {
        std::ofstream out(argv[2], std::ios::app);
        for (int i = 3; i < argc; ++i) out << (i > 3 ? " " : "") << argv[i];
        out << "\n";
        return 0;
    }
    return 101;
}
