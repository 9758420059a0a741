// Helper of the kill tests that runs as another user: killProcessThreads(PID), then writes the
// number of WARN lines it logged to FILE; exits 1 when some thread survived, 0 otherwise.
//   port_killer PID FILE
#include <cstdlib>
#include <fstream>

#include "port/system/KillProcess.h"
#include "port/testsupport/LogCapture.h"

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    testsupport::LogCapture log;
    bool survived = killProcessThreads(static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10)));
    std::ofstream(argv[2]) << log.count(tavrin::LogLevel::Warn, L"Error killing thread", "KillProcess") << "\n";
    return survived ? 1 : 0;
}
