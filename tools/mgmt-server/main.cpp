// mgmt-server: the stand-in management server as a program, for the demo and for a person trying the
// product. It listens on 127.0.0.1, prints its URL as the first line of its output, serves the
// programs of a folder as a signed blocked or allowed list (rebuilt when the folder changes), keeps
// uploads in a folder, writes a JSON-lines record of every request, and stops on SIGTERM or SIGINT.
// With --summary it only prints a short account of such a record and ends.
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <tclap/CmdLine.h>

#include "tools/mgmt-server/MgmtServer.h"
#include "tools/mgmt-server/RecordSummary.h"

namespace fs = std::filesystem;

namespace {

// A cached hash of one file, reused while the file's size and modification time stay the same.
struct Digest {
    uintmax_t size;
    fs::file_time_type modified;
    std::string sha1;
};

// One served list: its folder, its asset type, and the last id and bytes given to the server, so
// refresh can tell whether anything changed.
struct ServedList {
    std::string folder;
    std::string name; // "blacklist" or "whitelist"
    std::string id;   // of the asset served now; empty before the first scan
    std::string bytes;
    std::map<std::string, Digest> digests; // by path: a file is hashed again only when it changed
};

// A missing or unreadable file gives an empty string, not an error.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The hash list of the regular files directly in the folder (links followed), sorted and without
// duplicates.
std::string listOfFolder(ServedList& list) {
    // Rebuilt on every scan, so files that disappeared drop out of the cache.
    std::map<std::string, Digest> seen;
    std::error_code ec;
    // With ec, a missing or unreadable folder does not throw. The loop just sees no entries and
    // the list becomes [].
    for (const fs::directory_entry& entry : fs::directory_iterator(list.folder, ec)) {
        std::error_code fileError;
        if (!entry.is_regular_file(fileError)) continue;
        const uintmax_t size = entry.file_size(fileError);
        const fs::file_time_type modified = entry.last_write_time(fileError);
        // The size and time queries share one error code. If either fails, the file is skipped for
        // this scan.
        if (fileError) continue;
        const std::string path = entry.path().string();
        auto known = list.digests.find(path);
        // When size and time both match, the stored digest is reused and the file is not read
        // again.
        if (known != list.digests.end() && known->second.size == size && known->second.modified == modified) {
            seen.emplace(path, known->second);
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        if (!in) continue;
        seen.emplace(path, Digest{size, modified, mgmtserver::sha1Hex(readAll(entry.path()))});
    }
    list.digests = std::move(seen);
    std::vector<std::string> digests;
    for (const auto& [path, digest] : list.digests) digests.push_back(digest.sha1);
    // Sorting and removing duplicates makes the list independent of file names and directory
    // order. Two files with the same content give one entry; digests b…, a…, b… become [a…, b…].
    std::sort(digests.begin(), digests.end());
    digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
    return mgmtserver::hashListAsset(digests);
}

void refresh(mgmtserver::MgmtServer& server, ServedList& list) {
    std::string bytes = listOfFolder(list);
    // Once something is served and the bytes are unchanged, nothing happens. The first call always
    // publishes, even for an empty folder.
    if (!list.id.empty() && bytes == list.bytes) return;
    // The id is the type plus the first 16 hex digits of the content's SHA-1, for example
    // "blacklist-" followed by 16 digits. Equal content always gives the same id.
    const std::string id = list.name + "-" + mgmtserver::sha1Hex(bytes).substr(0, 16);
    // The new asset is added before the old one is removed. When the id did not change, nothing is
    // removed.
    server.addAsset(id, list.name, bytes);
    if (!list.id.empty() && list.id != id) server.removeAsset(list.id);
    list.id = id;
    list.bytes = std::move(bytes);
    std::cerr << "serving " << list.name << " " << id << " from " << list.folder << ": " << list.bytes << std::endl;
}

} // namespace

int main(int argc, char** argv) {
    mgmtserver::ServerOptions options;
    std::vector<ServedList> lists;
    std::string installer;
    std::string configuration;
    std::string tlsFolder;
    try {
        TCLAP::CmdLine cmd("Stand-in management server (test and demo equipment), on 127.0.0.1 only", ' ', "1.0");
        TCLAP::ValueArg<unsigned> port("p", "port", "port on 127.0.0.1 (0: any free port)", false, 0, "port", cmd);
        TCLAP::ValueArg<std::string> blocked("b", "blocked", "serve the files of this folder as the blocked list",
                                             false, "", "folder", cmd);
        TCLAP::ValueArg<std::string> allowed("a", "allowed", "serve the files of this folder as the allowed list",
                                             false, "", "folder", cmd);
        TCLAP::ValueArg<std::string> uploads("u", "uploads", "keep uploaded files in this folder", false, "", "folder",
                                             cmd);
        TCLAP::ValueArg<std::string> record("r", "record", "append every request to this file as a JSON line", false,
                                            "", "file", cmd);
        TCLAP::ValueArg<std::string> tls("t", "tls",
                                         "serve https with <folder>/server-cert.pem and server-key.pem; made with a "
                                         "test CA (<folder>/ca.pem) when missing",
                                         false, "", "folder", cmd);
        TCLAP::ValueArg<std::string> key("k", "key", "asset-signing private key, DER PKCS #8 (default: the build's)",
                                         false, "", "file", cmd);
        TCLAP::ValueArg<std::string> installerArg(
            "i", "installer", "serve this program, signed, at /installers/<its file name>", false, "", "file", cmd);
        TCLAP::ValueArg<std::string> config("c", "configuration",
                                            "JSON object sent as \"configuration\" in every reply, e.g. "
                                            "{\"keepAliveInterval\":1}",
                                            false, "", "json", cmd);
        TCLAP::ValueArg<std::string> summary("s", "summary",
                                             "print a short account of this record file (written with --record) "
                                             "and end",
                                             false, "", "file", cmd);
        cmd.parse(argc, argv);
        if (summary.isSet()) {
            std::ifstream in(summary.getValue(), std::ios::binary);
            if (!in) throw std::invalid_argument("cannot read " + summary.getValue());
            std::cout << mgmtserver::summarizeRecord(in) << std::flush;
            return 0;
        }
        // TCLAP reads the port as unsigned, so the 16-bit range is checked here. 0 is passed
        // through, and per the help text the server then picks a free port.
        if (port.getValue() > 65535) throw TCLAP::ArgException("port out of range", "port");
        options.port = static_cast<uint16_t>(port.getValue());
        options.uploadsFolder = uploads.getValue();
        options.recordFile = record.getValue();
        options.keepRecords = 10000;
        // Only an explicit --key replaces the signing key that options starts with.
        if (!key.getValue().empty()) options.signingKey = mgmtserver::readKeyFile(key.getValue());
        // Each list starts with an empty id, so the first refresh publishes it whatever the folder
        // holds.
        if (!blocked.getValue().empty()) lists.push_back({blocked.getValue(), "blacklist", "", "", {}});
        if (!allowed.getValue().empty()) lists.push_back({allowed.getValue(), "whitelist", "", "", {}});
        // Folders are checked before any server exists, so a wrong path ends with status 2.
        for (const ServedList& list : lists)
            if (!fs::is_directory(list.folder)) throw std::invalid_argument("no such folder: " + list.folder);
        installer = installerArg.getValue();
        configuration = config.getValue();
        tlsFolder = tls.getValue();
    } catch (const TCLAP::ArgException& e) {
        std::cerr << "mgmt-server: " << e.error() << " (" << e.argId() << ")" << std::endl;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "mgmt-server: " << e.what() << std::endl;
        return 2;
    }

    // SIGTERM and SIGINT are taken by sigtimedwait below; the server's threads inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocking happens before MgmtServer is constructed. A stop signal that arrives before the
    // first sigtimedwait stays pending and is taken by that call.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        if (!tlsFolder.empty()) {
            mgmtserver::TlsFiles files{tlsFolder + "/ca.pem", tlsFolder + "/server-cert.pem",
                                       tlsFolder + "/server-key.pem"};
            // Test certificates are made only when the server certificate or key is missing. An
            // existing pair is used as is, whether or not ca.pem exists.
            if (!fs::exists(files.serverCertFile) || !fs::exists(files.serverKeyFile)) {
                // makeTestCertificates needs the folder to exist, so it is created first, parents
                // included.
                fs::create_directories(tlsFolder);
                files = mgmtserver::makeTestCertificates(tlsFolder);
                std::cerr << "made a test CA: " << files.caCertFile << " (give it to clients as SSL_CERT_FILE)"
                          << std::endl;
            }
            options.tls = files;
        }
        mgmtserver::MgmtServer server(options);
        if (!configuration.empty()) {
            // A parse error throws and is caught by the handler below, giving exit status 1.
            const web::json::value value = web::json::value::parse(configuration);
            if (!value.is_object()) throw std::invalid_argument("--configuration must be a JSON object");
            server.setConfiguration(value);
        }
        // The lists are scanned once before the URL is printed, so a client that waits for the URL
        // finds them already served.
        for (ServedList& list : lists) refresh(server, list);
        if (!installer.empty()) {
            // The route is built from the file's name only, without its directory. The content is
            // read whole.
            const std::string route = server.addInstaller(fs::path(installer).filename().string(), readAll(installer));
            std::cerr << "serving the signed installer at " << route << std::endl;
        }
        // The URL is the only line on stdout. Every other message goes to stderr.
        std::cout << server.url() << std::endl;

        const timespec second{1, 0};
        for (;;) {
            // At most one second per wait. A timeout returns -1, which falls through to a rescan,
            // so folder changes show up within about a second.
            const int sig = sigtimedwait(&stopSignals, nullptr, &second);
            if (sig == SIGTERM || sig == SIGINT) break;
            for (ServedList& list : lists) refresh(server, list);
        }
        // Reached only through SIGTERM or SIGINT, so the server is stopped before a normal exit.
        server.stop();
        std::cerr << "stopped" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "mgmt-server: " << e.what() << std::endl;
        return 1;
    }
}
