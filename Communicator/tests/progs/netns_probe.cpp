// Test program: the network inventory of a network namespace of its own making. Needs root.
//   netns_probe <scratch folder>
// Prints three lines: the inventory's JSON with only the loopback adapter up, the index of the
// adapter "inv0", and the inventory's JSON once the adapters are set up. Exit 77 when no network
// namespace can be made, 78 when the adapters cannot be made (no veth links here), 79 when they
// do not come up.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Communicator/NetworkInfo.h"
#include "Communicator/testsupport/InventoryTesting.h"
#include "platform/testsupport/TestRoot.h"

namespace {

std::string g_scratch;

std::string ipProgram() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(p, X_OK) == 0) return p;
    return "ip";
}

// Runs ip with the arguments; its output is kept for ipOutput().
bool ip(const std::string& arguments) {
    std::vector<std::string> argv{ipProgram()};
    size_t start = 0;
    while (start < arguments.size()) {
        size_t end = arguments.find(' ', start);
        if (end == std::string::npos) end = arguments.size();
        if (end > start) argv.push_back(arguments.substr(start, end - start));
        start = end + 1;
    }
    return testsupport::runProgram(argv, g_scratch + "/ip.out") == 0;
}

std::string ipOutput() { return testsupport::readFile(g_scratch + "/ip.out"); }

// The link's state line says it is up and has its carrier.
bool running(const char* link) {
    if (!ip(std::string("-o link show ") + link)) return false;
    const std::string out = ipOutput();
    return out.find("LOWER_UP") != std::string::npos && out.find("state UP") != std::string::npos;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    g_scratch = argv[1];
    if (::unshare(CLONE_NEWNET) != 0) return 77;
    if (!ip("link set lo up")) return 78;
    testsupport::WinsockSession winsock;
    std::printf("%s\n", tavrin::NetworkInfo().toJson().serialize().c_str());

    // inv0/inv1: a linked pair, both up: inv0 with IPv4 and link-local IPv6, inv1 without addresses.
    // inv2/inv3: a pair left down, inv2 with an address.
    const char* steps[] = {
        "link add inv0 type veth peer name inv1",
        "link set inv0 addrgenmode none",
        "link set inv1 addrgenmode none",
        "link set inv0 address 02:00:00:00:00:0a",
        "link set inv1 address 02:00:00:00:00:0b",
        "addr add 192.0.2.5/24 dev inv0",
        "addr add fe80::1234/64 dev inv0 nodad",
        "link set inv0 up",
        "link set inv1 up",
        "link add inv2 type veth peer name inv3",
        "link set inv2 address 02:00:00:00:00:0c",
        "addr add 198.51.100.7/24 dev inv2",
    };
    for (const char* step : steps)
        if (!ip(step)) return 78;
    // The kernel reports a link running once it has seen the peer's carrier, shortly after.
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
        up = running("inv0") && running("inv1");
        if (!up) {
            struct timespec pause {0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    if (!up) return 79;
    if (!ip("-o link show inv0")) return 78;
    std::printf("%ld\n", std::strtol(ipOutput().c_str(), nullptr, 10));
    std::printf("%s\n", tavrin::NetworkInfo().toJson().serialize().c_str());
    return 0;
}
