// The mgmt-server program: URL on its first output line, a folder served as a signed blocked list
// (rebuilt when the folder changes), uploads kept, a JSON-lines record, stop on SIGTERM.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/testsupport/ChildProcess.h"
#include "tools/mgmt-server/tests/support/ServerTesting.h"
#include "platform/testsupport/TestRoot.h"
#include "tools/mgmt-server/MgmtServer.h"

using mgmttest::api;
using mgmttest::makeClient;
using mgmttest::send;
using web::json::value;

namespace {

// The URL line among the program's output (its informational lines go to standard error).
std::string waitForUrl(testsupport::ChildProcess& child) {
    // Reads output lines until one starts with "http". If the output ends first, readLine gives no
    // value and an empty string is returned, so the caller's prefix assertion fails.
    for (;;) {
        std::optional<std::string> line = child.readLine();
        if (!line) return {};
        if (line->rfind("http", 0) == 0) return *line;
    }
}

// Returns the bytes of the public key file named by the build macro, unchanged, in the form
// verifySignature takes.
std::vector<uint8_t> buildPublicKey() {
    const std::string text = mgmttest::readFile(TAVRIN_ASSET_SIGNING_PUBLIC_KEY_FILE);
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace

TEST(MgmtServerProgram, ServesAFolderAsASignedBlockedListAndStopsOnSigterm) {
    // Without a private key in the build the program cannot sign the list, so there is nothing to
    // check.
    if (mgmtserver::buildSigningKey().empty()) GTEST_SKIP() << "the build has no private key to sign with";
    mgmttest::TempFolder folder;
    folder.write("blocked/evil.bin", "evil program");
    const std::string uploads = folder.file("uploads");
    const std::string record = folder.file("record.jsonl");
    // Port 0 lets the program pick a free port, which is why the URL must be read from its output.
    // The configuration JSON comes back verbatim in the registration answer.
    testsupport::ChildProcess child({testsupport::binPath("mgmt-server"), "--port", "0", "--blocked",
                                     folder.file("blocked"), "--uploads", uploads, "--record", record,
                                     "--configuration", R"({"keepAliveInterval":1})"});
    const std::string url = waitForUrl(child);
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

    auto client = makeClient(url);
    const value registration = value::parse(send(client, "POST", api("/register"), "{}").body);
    EXPECT_EQ(registration.at("configuration"), value::parse(R"({"keepAliveInterval":1})"));
    const std::string token = registration.at("token").as_string();
    // Each call sends one keep-alive with the token and returns its "assets" array, where the
    // current list's id and signature appear.
    auto listed = [&] {
        return value::parse(send(client, "POST", api(mgmtserver::kKeepAliveRoute), "{}", token).body).at("assets");
    };

    const value first = listed();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first.at(0).at("name").as_string(), "blacklist");
    const std::string firstId = first.at(0).at("id").as_string();
    const auto asset = send(client, "GET", api("/assets/" + firstId), {}, token);
    // The served body is the hash list of the file's contents, so the list is keyed by what a
    // program contains, not by its file name.
    EXPECT_EQ(asset.body, mgmtserver::hashListAsset({mgmtserver::sha1Hex("evil program")}));
    EXPECT_TRUE(mgmttest::verifySignature(buildPublicKey(), asset.body,
                                          mgmttest::base64Decode(first.at(0).at("sig").as_string())));

    // A second program in the folder: a new list with a new id replaces the old one.
    folder.write("blocked/worse.bin", "worse program");
    std::optional<std::string> line;
    // Skips output lines until one starts with "serving blacklist " and does not carry the old id,
    // meaning a rebuilt list. If output closes first, the line is left empty.
    while ((line = child.readLine()) && (line->rfind("serving blacklist ", 0) != 0 || line->find(firstId) != std::string::npos)) {
    }
    ASSERT_TRUE(line.has_value()) << "the program did not rebuild the list";
    const value now = listed();
    ASSERT_NE(now.at(0).at("id").as_string(), firstId);
    const value hashes = value::parse(send(client, "GET", api("/assets/" + now.at(0).at("id").as_string()), {}, token).body);
    // Two entries, one for each file now in the folder.
    EXPECT_EQ(hashes.size(), 2u);
    // Once it is replaced, the old list is no longer served at all.
    EXPECT_EQ(send(client, "GET", api("/assets/" + firstId), {}, token).status, 404);

    // An upload is kept, decoded.
    const std::string dump = "MDMP dump bytes";
    // The dump travels zlib-compressed inside the agent's multipart body, and the server must
    // store it decompressed.
    ASSERT_EQ(send(client, "POST", api("/upload/crashreports"),
                   mgmttest::agentMultipartBody("x.crash", mgmttest::zlibCompress(dump)), token,
                   std::string("multipart/form-data; boundary=") + mgmttest::kAgentBoundary)
                  .status,
              200);
    bool found = false;
    // Only the file name's ending is fixed, so files are matched by suffix. found holds the result
    // for the last match.
    for (const auto& entry : std::filesystem::directory_iterator(uploads))
        if (entry.path().filename().string().ends_with("-x.crash.data"))
            found = mgmttest::readFile(entry.path().string()) == dump;
    EXPECT_TRUE(found);

    // Fetched without the API prefix or a token, and before stopping, so it holds what was
    // recorded so far. The record file may hold later lines too, this fetch among them.
    const value viaHttp = value::parse(send(client, "GET", "/_record").body);
    child.signal(SIGTERM);
    const std::optional<int> status = child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    const std::string lines = mgmttest::readFile(record);
    size_t count = 0;
    // Splits on '\n'. A final line without a newline is not counted.
    for (size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
        const value line = value::parse(lines.substr(start, end - start));
        // Only the first viaHttp.size() lines are compared. The extra lines the file may hold are
        // allowed by the check after the loop.
        if (count < viaHttp.size()) {
            EXPECT_EQ(line, viaHttp.at(count));
        }
        ++count;
    }
    EXPECT_GE(count, viaHttp.size());
    EXPECT_EQ(viaHttp.at(0).at("route").as_string(), "/register");
}

TEST(MgmtServerProgram, MakesATestCaForHttps) {
    mgmttest::TempFolder folder;
    const std::string tls = folder.file("tls");
    testsupport::ChildProcess child({testsupport::binPath("mgmt-server"), "--tls", tls});
    const std::string url = waitForUrl(child);
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
    auto client = makeClient(url, tls + "/ca.pem");
    // A freshly started server hands out "tok-1" as its first token.
    EXPECT_EQ(mgmttest::registerAgent(client), "tok-1");
    // SIGINT must stop the program as cleanly as SIGTERM does, with exit status 0.
    child.signal(SIGINT);
    const std::optional<int> status = child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(MgmtServerProgram, RefusesABadCommandLine) {
    // Each case must make the program exit non-zero: a port above 65535, a missing key file, JSON
    // that is not an object, a missing folder, and an unknown option.
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "70000"},
        {"--key", "/nonexistent/key.der"},
        {"--configuration", "[1]"},
        {"--blocked", "/nonexistent/folder"},
        {"--no-such-option"},
    };
    mgmttest::TempFolder folder;
    for (const auto& args : cases) {
        std::vector<std::string> argv = {testsupport::binPath("mgmt-server")};
        argv.insert(argv.end(), args.begin(), args.end());
        // Output goes to a file in the temporary folder rather than the test's own streams.
        const int status = testsupport::runProgram(argv, folder.file("out"));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << args[0];
    }
}
