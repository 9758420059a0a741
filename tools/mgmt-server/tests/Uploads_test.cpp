// Uploads: multipart bodies split by their boundary, gzip/zlib parts decompressed, tar archives
// listed, and files kept in the uploads folder without ever leaving it.
#include <filesystem>

#include <gtest/gtest.h>

#include "tools/mgmt-server/tests/support/ServerTesting.h"
#include "platform/testsupport/TestRoot.h"
#include "tools/mgmt-server/MgmtServer.h"

using mgmtserver::MgmtServer;
using mgmttest::api;
using mgmttest::makeClient;
using mgmttest::send;

namespace fs = std::filesystem;

namespace {

// Content type matching the boundary that agentMultipartBody writes, so the server can split those
// bodies.
const std::string kMultipartType = std::string("multipart/form-data; boundary=") + mgmttest::kAgentBoundary;

// Deterministic bytes where byte i is (i*7 + i/251) & 0xff, e.g. i = 300 gives (2100 + 1) & 0xff =
// 53. The i/251 term shifts the sequence every 251 bytes, so it does not simply repeat every 256
// bytes.
std::string pattern(size_t size) {
    std::string s;
    for (size_t i = 0; i < size; ++i) s.push_back(static_cast<char>((i * 7 + i / 251) & 0xff));
    return s;
}

// tar -czf of files below `folder`, extra arguments before the names.
std::string makeTarGz(const mgmttest::TempFolder& folder, const std::vector<std::string>& extra,
                      const std::vector<std::string>& names) {
    const std::string archive = folder.file("archive.tar.gz");
    // -C makes member names relative to folder/src. The archive is always written to the same
    // path, so each call overwrites the previous one, and the caller keeps the bytes returned.
    std::vector<std::string> argv = {"/usr/bin/tar", "-C", folder.path() + "/src", "-czf", archive};
    // Extra options go before the names so that options such as --transform apply to them.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), names.begin(), names.end());
    EXPECT_EQ(testsupport::runProgram(argv, folder.file("tar.out")), 0) << mgmttest::readFile(folder.file("tar.out"));
    return mgmttest::readFile(archive);
}

// True only when the resolved path lies strictly below the resolved folder. weakly_canonical folds
// ".." even for paths that do not exist. The trailing "/" means "/x/uploads2/f" and "/x/uploads"
// itself are not counted as inside "/x/uploads".
bool inside(const std::string& path, const std::string& folder) {
    const std::string p = fs::weakly_canonical(path).string();
    const std::string f = fs::weakly_canonical(folder).string() + "/";
    return p.compare(0, f.size(), f) == 0;
}

} // namespace

TEST(MgmtServerUploads, GzipTarAndZlibPartsAreDecodedAndKept) {
    mgmttest::TempFolder folder;
    // "logs/" + 120 + ".log" makes 129 characters, longer than the 100-byte tar name field.
    const std::string longName = "logs/" + std::string(120, 'n') + ".log"; // a GNU long-name entry
    const std::string big = pattern(300000);
    folder.write("src/a.txt", "alpha\n");
    folder.write("src/" + longName, big);
    const std::string archive = makeTarGz(folder, {}, {"a.txt", longName});
    const std::string dump = pattern(70000);

    mgmtserver::ServerOptions options;
    options.uploadsFolder = folder.file("uploads");
    MgmtServer server(options);
    auto client = makeClient(server.url());
    const std::string token = mgmttest::registerAgent(client);
    ASSERT_EQ(send(client, "POST", api("/upload/logs"), mgmttest::agentMultipartBody("tmp1A2B.tar.gz", archive), token,
                   kMultipartType)
                  .status,
              200);
    ASSERT_EQ(send(client, "POST", api("/upload/crashreports"),
                   mgmttest::agentMultipartBody("x.crash", mgmttest::zlibCompress(dump)), token, kMultipartType)
                  .status,
              200);

    // Both uploads are recorded, in the order they were sent.
    const auto uploads = server.requests("/upload/*");
    ASSERT_EQ(uploads.size(), 2u);
    const auto& logs = uploads[0].parts;
    // The agent body gives three parts: the file, fileVersion and agentVersion.
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0].name, "file");
    EXPECT_EQ(logs[0].filename, "tmp1A2B.tar.gz");
    // body holds the bytes as sent, while data and entries hold what was decoded from them.
    EXPECT_EQ(logs[0].body, archive);
    EXPECT_EQ(logs[0].encoding, "gzip");
    ASSERT_TRUE(logs[0].isTar);
    ASSERT_EQ(logs[0].entries.size(), 2u);
    EXPECT_EQ(logs[0].entries[0].name, "a.txt");
    EXPECT_EQ(logs[0].entries[0].data, "alpha\n");
    EXPECT_EQ(logs[0].entries[1].name, longName);
    EXPECT_EQ(logs[0].entries[1].data, big);
    EXPECT_EQ(logs[1].name, "fileVersion");
    EXPECT_EQ(logs[1].filename, "");
    EXPECT_EQ(logs[1].data, "1");
    EXPECT_EQ(logs[2].name, "agentVersion");
    EXPECT_EQ(logs[2].data, "1.0.0.0");

    const auto& crash = uploads[1].parts.at(0);
    EXPECT_EQ(crash.filename, "x.crash");
    EXPECT_EQ(crash.encoding, "zlib");
    EXPECT_EQ(crash.data, dump);
    EXPECT_FALSE(crash.isTar);

    // Kept in the folder: the bytes as sent, the decoded data, the archive's files.
    const std::string u = options.uploadsFolder;
    // Saved names start with the request's sequence number, so equal file names from different
    // requests do not clash.
    const std::string logsSeq = std::to_string(uploads[0].seq), crashSeq = std::to_string(uploads[1].seq);
    // A tar part keeps its raw bytes plus one file per entry under "<seq>-<name>.files/". No
    // ".data" file is expected for it, unlike the zlib part below.
    EXPECT_EQ(logs[0].savedFiles,
              (std::vector<std::string>{u + "/" + logsSeq + "-tmp1A2B.tar.gz", u + "/" + logsSeq + "-tmp1A2B.tar.gz.files/a.txt",
                                        u + "/" + logsSeq + "-tmp1A2B.tar.gz.files/" + longName}));
    EXPECT_EQ(mgmttest::readFile(logs[0].savedFiles[0]), archive);
    EXPECT_EQ(mgmttest::readFile(logs[0].savedFiles[2]), big);
    // A compressed non-tar part keeps its raw bytes plus the decoded bytes as "<seq>-<name>.data".
    EXPECT_EQ(crash.savedFiles, (std::vector<std::string>{u + "/" + crashSeq + "-x.crash", u + "/" + crashSeq + "-x.crash.data"}));
    EXPECT_EQ(mgmttest::readFile(crash.savedFiles[1]), dump);

    // The JSON record lists parts without their bytes.
    const auto json = MgmtServer::toJson(uploads[0]);
    EXPECT_FALSE(json.has_field("json") || json.has_field("body") || json.has_field("bodyBase64"));
    // The size of the second tar entry is the length of `big`.
    EXPECT_EQ(json.at("parts").at(0).at("tarEntries").at(1).at("size").as_integer(), 300000);
    EXPECT_EQ(json.at("parts").at(2).at("value").as_string(), "1.0.0.0");
}

TEST(MgmtServerUploads, HostileNamesStayInsideTheUploadsFolder) {
    mgmttest::TempFolder folder;
    folder.write("src/a.txt", "payload");
    // Member names that climb out or are absolute, kept as written (-P).
    const std::string archive = makeTarGz(folder, {"-P", "--transform", "s,^,../../,"}, {"a.txt"});
    const std::string absolute = makeTarGz(folder, {"-P", "--transform", "s,^,/tmp/,"}, {"a.txt"});

    mgmtserver::ServerOptions options;
    options.uploadsFolder = folder.file("deep/uploads");
    fs::create_directories(options.uploadsFolder);
    MgmtServer server(options);
    auto client = makeClient(server.url());
    const std::string token = mgmttest::registerAgent(client);
    // Both archives are sent under climbing part file names, one with backslashes. The last two
    // parts are a bare ".." and an absolute path.
    const std::pair<std::string, std::string> sent[] = {
        {"../../escape.tar.gz", archive},
        {"..\\..\\escape2.tar.gz", absolute},
        {"..", "plain"},
        {"/etc/passwd", "plain"},
    };
    for (const auto& [name, bytes] : sent)
        ASSERT_EQ(send(client, "POST", api("/upload/logs"), mgmttest::agentMultipartBody(name, bytes), token,
                       kMultipartType)
                      .status,
                  200);

    size_t saved = 0;
    // Only the file part of each request is checked, since it is the one with saved files.
    for (const auto& r : server.requests("/upload/*")) {
        ASSERT_FALSE(r.parts.empty());
        for (const std::string& f : r.parts[0].savedFiles) {
            EXPECT_TRUE(inside(f, options.uploadsFolder)) << f;
            EXPECT_TRUE(fs::exists(f)) << f;
            ++saved;
        }
    }
    // Six in all: each archive gives its raw file plus one entry, and each plain part gives one
    // file.
    EXPECT_EQ(saved, 6u); // two archives with one file each, and two plain files
    EXPECT_FALSE(fs::exists(folder.file("a.txt")));
    EXPECT_FALSE(fs::exists(folder.file("escape.tar.gz")));
    EXPECT_FALSE(fs::exists(folder.file("deep/a.txt")));
}

TEST(MgmtServerUploads, BodiesThatAreNotMultipartAreRefused) {
    MgmtServer server;
    auto client = makeClient(server.url());
    const std::string token = mgmttest::registerAgent(client);
    struct Case {
        const char* name;
        std::string body;
        std::string contentType;
    };
    const std::string whole = mgmttest::agentMultipartBody("x", "y");
    // A JSON body, a multipart type without a boundary, a boundary that the body never uses, and a
    // body cut before its closing delimiter.
    const Case cases[] = {
        {"json", "{}", "application/json"},
        {"no boundary parameter", whole, "multipart/form-data"},
        {"other boundary", whole, "multipart/form-data; boundary=zzz"},
        {"cut short", whole.substr(0, whole.size() / 2), kMultipartType},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(client, "POST", api("/upload/logs"), c.body, token, c.contentType).status, 400) << c.name;
        // The last recorded request shows which handler answered, so a refused body is logged as
        // answered by "error".
        EXPECT_EQ(server.requests().back().answeredBy, "error") << c.name;
    }
}

TEST(MgmtServerMultipart, BoundaryParameterForms) {
    struct Case {
        std::string contentType;
        std::optional<std::string> boundary;
    };
    // The type and parameter name match without regard to case. A quoted value may hold spaces and
    // ";", and other parameters may come first. An empty value and types other than
    // multipart/form-data give no boundary.
    const Case cases[] = {
        {"multipart/form-data; boundary=---------------------------boundary", "---------------------------boundary"},
        {"Multipart/Form-Data;BOUNDARY=\"a b;c\"", "a b;c"},
        {"multipart/form-data; charset=utf-8; boundary=xyz", "xyz"},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/mixed; boundary=xyz", std::nullopt},
        {"text/plain", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(mgmtserver::multipartBoundary(c.contentType), c.boundary) << c.contentType;

    // A preamble before the first boundary and a part without headers.
    const auto parts = mgmtserver::parseMultipart("multipart/form-data; boundary=B",
                                                  "preamble\r\n--B\r\n\r\nraw\r\n--B\r\nContent-Disposition: form-data; "
                                                  "name=\"n\"; filename=\"q\\\"uote.txt\"\r\n\r\nv\r\n--B--\r\n");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].body, "raw");
    EXPECT_TRUE(parts[0].headers.empty());
    EXPECT_EQ(parts[1].name, "n");
    EXPECT_EQ(parts[1].filename, "q\"uote.txt");
    EXPECT_EQ(parts[1].body, "v");
}
