// Multipart requests and file uploads against the stand-in server, which splits and decodes what
// arrives.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>

#include "Communicator/CommunicatorClient.h"
#include "Communicator/FileSender.h"
#include "Communicator/MultiPartRequest.h"
#include "port/files/PathUtils.h"
#include "port/system/ProcessUtilities.h"
#include "port/testsupport/LogCapture.h"
#include "Communicator/testsupport/CommunicatorFixture.h"
#include "host/machine.h"

using testsupport::narrow;
using testsupport::wide;
using mgmtserver::RecordedRequest;
using mgmtserver::Reply;
using mgmtserver::UploadedPart;
using tavrin::FileSender;
using tavrin::LogLevel;
using tavrin::MultiPartRequest;

namespace {

// Upload routes on the test server that the tests wait on and count.
const char* const kCrashRoute = "/upload/crashreports";
const char* const kLogsRoute = "/upload/logs";

// The same seed always gives the same bytes. Each byte is the low 8 bits of one mt19937 output.
std::string randomBytes(size_t size, unsigned seed = 7) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(engine() & 0xFF);
    return bytes;
}

// Reads the whole body of a request through the HTTP library's stream, `chunk` bytes at a time.
std::string readBody(web::http::http_request request, size_t chunk) {
    auto buffer = request.body().streambuf();
    std::string out;
    std::vector<uint8_t> piece(chunk);
    for (;;) {
        // getn blocks through get(); a count of zero marks the end of the body. Small chunk sizes
        // make reads cross the boundaries between parts.
        const size_t got = buffer.getn(piece.data(), chunk).get();
        if (got == 0) break;
        out.append(reinterpret_cast<const char*>(piece.data()), got);
    }
    return out;
}

// The first part with this name, or nullptr when there is none.
const UploadedPart* partNamed(const RecordedRequest& request, const std::string& name) {
    for (const UploadedPart& part : request.parts)
        if (part.name == name) return &part;
    return nullptr;
}

class Uploads : public ::testing::Test {
protected:
    void SetUp() override {
        machine = std::make_unique<testsupport::AgentMachine>();
        server = std::make_unique<mgmtserver::MgmtServer>();
        // The client talks to this test's server with a 50 ms option, so failing requests give up
        // quickly.
        client = tavrin::CommunicatorClient::create(wide(server->url()), L"", testsupport::kAgentUid,
                                                    {std::chrono::milliseconds(50)});
    }

    // A file under C:\ with this content; its Windows path.
    std::wstring file(const std::string& relative, const std::string& content) {
        // file("dumps/x.dmp", ...) writes drive_c/dumps/x.dmp under the machine root and returns
        // "C:\dumps\x.dmp".
        machine->root().writeFile("drive_c/" + relative, content);
        std::wstring path = L"C:\\" + wide(relative);
        std::replace(path.begin(), path.end(), L'/', L'\\');
        return path;
    }
    static std::string linuxPath(const std::wstring& windowsPath) { return *platform::toLinuxPath(windowsPath); }
    static bool exists(const std::wstring& windowsPath) { return std::filesystem::exists(linuxPath(windowsPath)); }
    // The files left in the temporary folder.
    static std::vector<std::string> tempFiles() {
        std::vector<std::string> names;
        // Names only, so a before and after listing can be compared to prove no temporary file
        // stays.
        for (const auto& entry : std::filesystem::directory_iterator(linuxPath(getTempPath())))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Waits for count requests on the route and returns what was recorded.
    std::vector<RecordedRequest> uploads(const char* route, size_t count = 1) { return server->waitFor(route, count); }
    // The part "file" of the one upload to the route; none (the failure recorded) when there is
    // not exactly one upload, or it has no such part.
    std::optional<UploadedPart> theUploadedFile(const char* route) {
        const auto requests = uploads(route);
        EXPECT_EQ(requests.size(), 1u);
        if (requests.size() != 1) return std::nullopt;
        const UploadedPart* part = partNamed(requests[0], "file");
        EXPECT_TRUE(part);
        if (!part) return std::nullopt;
        return *part;
    }

    std::unique_ptr<testsupport::AgentMachine> machine;
    std::unique_ptr<mgmtserver::MgmtServer> server;
    std::unique_ptr<tavrin::CommunicatorClient> client;
    // A token that is never cancelled, for calls that should run to the end.
    pplx::cancellation_token none = pplx::cancellation_token::none();
};

} // namespace

TEST_F(Uploads, TheBodyOfOneFileAndTwoFieldsIsExactlyTheseBytes) {
    const std::wstring dump = file("dumps/x.dmp", "abc");
    MultiPartRequest upload(web::uri("/upload/crashreports"));
    ASSERT_TRUE(upload.addFile(L"file", L"x.crash", dump));
    ASSERT_TRUE(upload.addField(L"fileVersion", L"1"));
    ASSERT_TRUE(upload.addField(L"agentVersion", L"1.2.3.4"));
    const web::http::http_request request = upload.getRequest();

    // The expected body is built by hand: the file part with its filename and content type, then
    // the two fields in the order they were added, then the closing boundary.
    const std::string b = "---------------------------boundary";
    const std::string golden = "--" + b + "\r\n" +
                               "Content-Disposition: form-data; name=\"file\";filename=\"x.crash\"\r\n"
                               "Content-Type: application/octet-string\r\n\r\nabc\r\n"
                               "--" + b + "\r\nContent-Disposition: form-data; name=\"fileVersion\"\r\n\r\n1\r\n"
                               "--" + b + "\r\nContent-Disposition: form-data; name=\"agentVersion\"\r\n\r\n1.2.3.4\r\n"
                               "--" + b + "--\r\n";
    // 390 is the length of the golden string itself. contentLength and the header must both equal
    // this real byte count.
    ASSERT_EQ(golden.size(), 390u);
    EXPECT_EQ(upload.contentLength(), 390u);
    EXPECT_EQ(request.headers().content_length(), 390u);
    EXPECT_EQ(request.headers().content_type(), "multipart/form-data; boundary=" + b);
    EXPECT_EQ(request.method(), "POST");
    EXPECT_EQ(readBody(request, 65536), golden);

    // Finished: nothing more is added, and a second getRequest closes nothing twice.
    EXPECT_FALSE(upload.addField(L"late", L"x"));
    EXPECT_FALSE(upload.addFile(L"late", L"y", dump));
    EXPECT_FALSE(upload.finish());
    EXPECT_EQ(upload.getRequest().headers().content_length(), 390u);
}

TEST_F(Uploads, ReadingTheBodyInAnyChunkSizeGivesTheSameBytes) {
    const std::string content = randomBytes(200000);
    const std::wstring dump = file("dumps/big.dmp", content);
    std::string first;
    // Chunks of 1, 7 and 65536 bytes must all give identical bodies; every one is compared with
    // the first.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{65536}}) {
        SCOPED_TRACE(chunk);
        MultiPartRequest upload(web::uri("/upload/crashreports"));
        upload.addField(L"before", L"text");
        upload.addFile(L"file", L"big.crash", dump);
        // An empty file part sits between the other parts so that a zero-length part is streamed
        // as well.
        upload.addFile(L"empty", L"empty.bin", file("dumps/empty.bin", ""));
        upload.addField(L"after", L"text");
        const std::string body = readBody(upload.getRequest(), chunk);
        EXPECT_EQ(body.size(), upload.contentLength());
        EXPECT_NE(body.find(content), std::string::npos);
        if (first.empty())
            first = body;
        else
            EXPECT_EQ(body, first);
    }
}

TEST_F(Uploads, QuotesAndLineBreaksInNamesArePercentEncoded) {
    MultiPartRequest upload(web::uri("/upload/logs"));
    upload.addFile(L"f\"ile", L"a\"b\r\nContent-Type: text/html.dmp", file("dumps/q.dmp", "q"));
    upload.addField(L"n\r\name", L"value\r\nkept");
    const std::string body = readBody(upload.getRequest(), 4096);
    // Quotes become %22 and CR LF become %0D%0A inside name and filename, so "Content-Type:
    // text/html" cannot start a new header.
    EXPECT_NE(body.find("name=\"f%22ile\";filename=\"a%22b%0D%0AContent-Type: text/html.dmp\"\r\n"), std::string::npos)
        << body;
    // "n\r\name" is "n", CR, LF, "ame", so it becomes "n%0D%0Aame". The field value keeps its raw
    // CR LF, because it is body text.
    EXPECT_NE(body.find("name=\"n%0D%0Aame\"\r\n\r\nvalue\r\nkept\r\n"), std::string::npos) << body;
}

TEST_F(Uploads, AFileThatShrinksAfterItWasAddedFailsAndOneThatGrowsIsCut) {
    const std::string content = randomBytes(100000);
    const std::wstring dump = file("dumps/t.dmp", content);

    MultiPartRequest grown(web::uri("/upload/crashreports"));
    grown.addFile(L"file", L"t.crash", dump);
    {
        // Appended after addFile. The part's length was fixed then, so these bytes must not reach
        // the body.
        std::ofstream out(linuxPath(dump), std::ios::binary | std::ios::app);
        out << "extra bytes that were not there when the part was added";
    }
    const std::string body = readBody(grown.getRequest(), 65536);
    EXPECT_EQ(body.size(), grown.contentLength());
    EXPECT_EQ(body.find("extra bytes"), std::string::npos);

    MultiPartRequest shrunk(web::uri("/upload/crashreports"));
    shrunk.addFile(L"file", L"t.crash", dump);
    // Cut to 10 bytes after it was added; reading the body must throw instead of padding or
    // sending short.
    std::filesystem::resize_file(linuxPath(dump), 10);
    EXPECT_THROW(readBody(shrunk.getRequest(), 65536), std::runtime_error);

    // Sent, the request fails instead of carrying a body shorter than its Content-Length.
    auto sent = std::make_shared<std::unique_ptr<MultiPartRequest>>();
    // Restores the full content, because the shrink above left it at 10 bytes.
    file("dumps/t.dmp", content);
    EXPECT_ANY_THROW(client->send(
        [&] {
            *sent = std::make_unique<MultiPartRequest>(web::uri("/upload/crashreports"));
            (*sent)->addFile(L"file", L"t.crash", dump);
            std::filesystem::resize_file(linuxPath(dump), 10);
            return (*sent)->getRequest();
        },
        none));
    // A request may reach the server, but none may be accepted.
    for (const RecordedRequest& request : server->requests(kCrashRoute)) EXPECT_NE(request.status, 200);
}

TEST(UploadName, ReplacesTheExtensionOfTheFileName) {
    struct Row {
        const wchar_t* path;
        const wchar_t* extension;
        const wchar_t* name;
    };
    const Row rows[] = {
        {L"C:\\dumps\\x.dmp", L".crash", L"x.crash"},
        {L"D:\\any\\folder\\x.dmp", L".crash", L"x.crash"},
        {L"C:\\dumps\\x.dmp", L"", L"x.dmp"},
        {L"C:\\dumps\\x.dmp", L"crash", L"x.crash"},
        {L"C:\\dumps\\a.b.dmp", L".crash", L"a.b.crash"},
        {L"C:\\dumps\\noext", L".crash", L"noext.crash"},
        {L"C:\\Windows\\Temp\\tav0123.tmp", L".tar.gz", L"tav0123.tar.gz"},
        {L"x.dmp", L".crash", L"x.crash"},
    };
    // The directory is dropped and only the last extension is replaced. A missing dot is added,
    // and an empty extension keeps the name as it is. For example, "a.b.dmp" with ".crash" gives
    // "a.b.crash".
    for (const Row& row : rows) EXPECT_EQ(FileSender::uploadName(row.path, row.extension), row.name) << row.path;
}

TEST_F(Uploads, AnUploadArrivesWhole) {
    const std::string content = randomBytes(300000);
    const std::wstring dump = file("dumps/x.dmp", content);
    FileSender sender(client.get());
    // Uncompressed, with ".crash" as the upload extension and one try.
    const auto reply = sender.sendFile(web::uri(kCrashRoute), dump, none, false, L".crash", 1);
    EXPECT_EQ(reply.status_code(), 200);

    const auto requests = uploads(kCrashRoute);
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& request = requests[0];
    // The declared length must match the bytes the server actually received.
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    EXPECT_EQ(request.header("AuthenticationToken"), server->currentToken());
    // The file part comes first, then fileVersion with the value passed as the last argument, then
    // the agent's version.
    ASSERT_EQ(request.parts.size(), 3u);
    EXPECT_EQ(request.parts[0].name, "file");
    EXPECT_EQ(request.parts[0].filename, "x.crash");
    EXPECT_EQ(request.parts[0].body, content);
    EXPECT_EQ(request.parts[1].name, "fileVersion");
    EXPECT_EQ(request.parts[1].body, "1");
    EXPECT_EQ(request.parts[2].name, "agentVersion");
    EXPECT_EQ(request.parts[2].body, narrow(getAgentVersion()));
    // A single sendFile upload leaves the source file in place.
    EXPECT_TRUE(exists(dump));
}

TEST_F(Uploads, ACompressedDumpInflatesToTheOriginalAndNoTemporaryFileStays) {
    // The content is mostly one repeated byte so that it compresses well; the random tail is still
    // checked for exactness.
    const std::string content = std::string(100000, 'a') + randomBytes(5000);
    const std::wstring dump = file("dumps/x.dmp", content);
    const auto before = tempFiles();
    FileSender(client.get()).sendFile(web::uri(kCrashRoute), dump, none, true, L".crash", 1);
    const auto part = theUploadedFile(kCrashRoute);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->filename, "x.crash");
    // The part is marked zlib. data is the server's decoded form and must equal the original,
    // while body, the bytes sent, must be smaller.
    EXPECT_EQ(part->encoding, "zlib");
    EXPECT_EQ(part->data, content);
    EXPECT_LT(part->body.size(), content.size());
    EXPECT_EQ(tempFiles(), before);
    EXPECT_TRUE(exists(dump));
}

TEST_F(Uploads, WhenCompressingFailsTheRawFileIsUploaded) {
    const std::wstring dump = file("dumps/x.dmp", "raw dump bytes");
    // The temporary folder is a file now: no temporary file can be made there.
    const std::string temp = linuxPath(getTempPath());
    // The temporary folder is replaced by a file, so no temporary file can be made there.
    std::filesystem::remove_all(temp);
    { std::ofstream(temp) << "in the way"; }
    testsupport::LogCapture log;
    FileSender(client.get()).sendFile(web::uri(kCrashRoute), dump, none, true, L".crash", 1);
    EXPECT_GE(log.count(LogLevel::Error, L"failed to compress file"), 1u) << log.dump();
    const auto part = theUploadedFile(kCrashRoute);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->filename, "x.crash");
    // The fallback sends the raw bytes with no encoding and keeps the upload's name.
    EXPECT_EQ(part->encoding, "");
    EXPECT_EQ(part->body, "raw dump bytes");
    EXPECT_TRUE(exists(dump));
    // Removes the blocking file.
    std::filesystem::remove(temp);
}

TEST_F(Uploads, ZeroTriesThrowsBeforeAnythingIsSent) {
    const std::wstring dump = file("dumps/x.dmp", "abc");
    testsupport::LogCapture log;
    try {
        // Zero tries is rejected as an invalid argument before any request is built.
        FileSender(client.get()).sendFile(web::uri(kCrashRoute), dump, none, true, L".crash", 0);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "0 tries specified for upload request; this means \"don't try at all\", not \"don't retry\".");
    }
    // The exception is logged once as a warning from FileSender. No request reaches the server and
    // the file stays.
    EXPECT_EQ(log.count(LogLevel::Warn, L"Exception thrown", "FileSender"), 1u) << log.dump();
    EXPECT_TRUE(server->requests().empty());
    EXPECT_TRUE(exists(dump));
}

TEST_F(Uploads, ATokenRefusedOnceIsFollowedByAWholeSecondUpload) {
    const std::string content = randomBytes(150000, 3);
    const std::wstring dump = file("dumps/x.dmp", content);
    FileSender sender(client.get());
    // The first upload obtains a token, so the revocation below hits a client that already holds
    // one.
    sender.sendFile(web::uri(kCrashRoute), file("dumps/first.dmp", "first"), none, false, L"", 1);
    server->revokeToken();
    const auto reply = sender.sendFile(web::uri(kCrashRoute), dump, none, false, L".crash", 1);
    EXPECT_EQ(reply.status_code(), 200);
    const auto requests = uploads(kCrashRoute, 3);
    ASSERT_EQ(requests.size(), 3u);
    // With one try, the refused attempt is still followed by a second whole upload, and that
    // upload is accepted with its full body and a matching length.
    EXPECT_EQ(requests[1].status, 401);
    EXPECT_EQ(requests[2].status, 200);
    EXPECT_EQ(requests[2].header("Content-Length"), std::to_string(requests[2].body.size()));
    const UploadedPart* part = partNamed(requests[2], "file");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->body, content);
}

TEST_F(Uploads, SendFilesSkipsEmptyFilesAndDeletesOnlyWhatWasAccepted) {
    struct Row {
        Reply reply;
        bool deleted;
    };
    // Only a 200 answer leads to deletion; a server error and a redirect both keep the dump.
    const Row rows[] = {{Reply::withStatus(200), true}, {Reply::withStatus(500), false}, {Reply::withStatus(302), false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply.status);
        server->clearRecords();
        const std::wstring dump = file("crashes/x.dmp", "dump");
        const std::wstring empty = file("crashes/empty.dmp", "");
        const std::wstring other = file("crashes/notes.txt", "not a dump");
        server->script(kCrashRoute, row.reply);
        // The ".DMP" filter matches x.dmp. notes.txt does not match and the empty dump is skipped,
        // so exactly one request is sent.
        FileSender(client.get()).sendFiles(L"C:\\crashes", L".DMP", wide(kCrashRoute), L".crash", none, true, true, 1);
        const auto requests = server->requests(kCrashRoute);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].status, row.reply.status);
        EXPECT_EQ(exists(dump), !row.deleted);
        EXPECT_TRUE(exists(empty));
        EXPECT_TRUE(exists(other));
    }
}

TEST_F(Uploads, SendFilesWithACancelledTokenUploadsNothing) {
    file("crashes/x.dmp", "dump");
    pplx::cancellation_token_source source;
    // Cancelled before the call, so nothing is sent and the file stays.
    source.cancel();
    FileSender(client.get()).sendFiles(L"C:\\crashes", L".dmp", wide(kCrashRoute), L".crash", source.get_token(), true,
                                       true, 1);
    EXPECT_TRUE(server->requests(kCrashRoute).empty());
    EXPECT_TRUE(exists(L"C:\\crashes\\x.dmp"));
}

// An upload cut off by its token says so (the cancellation has no text of its own), and the file stays.
TEST_F(Uploads, ACancelledUploadIsLoggedAsCancelledAndKeepsTheFile) {
    const std::wstring dump = file("crashes/x.dmp", "dump");
    // The reply is held for 30 seconds, so the upload is still in flight when the token is
    // cancelled.
    server->script(kCrashRoute, Reply::withStatus(200).after(std::chrono::seconds(30)));
    pplx::cancellation_token_source source;
    testsupport::LogCapture log;
    auto sending = std::async(std::launch::async, [&] {
        FileSender(client.get()).sendFiles(L"C:\\crashes", L".dmp", wide(kCrashRoute), L".crash", source.get_token(),
                                           true, true, 1);
    });
    ASSERT_EQ(uploads(kCrashRoute).size(), 1u);
    source.cancel();
    // Waiting at most 20 seconds, less than the 30-second delay, proves the cancellation ended the
    // upload, not the reply.
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(log.count(LogLevel::Error, L"Failed uploading exception: the upload of C:\\crashes\\x.dmp was cancelled"), 1u)
        << log.dump();
    EXPECT_TRUE(exists(dump));
}

TEST_F(Uploads, ALogsArchiveHoldsTheFilesOfTheFolder) {
    const std::map<std::string, std::string> logs{
        {"agent.log", randomBytes(70000, 1)}, {"driver.log", "driver lines\n"}, {"old.1.log", randomBytes(10, 2)}};
    for (const auto& [name, content] : logs) file("logs/" + name, content);
    // The empty log is not in the expected map, so the comparison below requires it to be left out
    // of the archive.
    file("logs/empty.log", "");
    const auto before = tempFiles();

    FileSender(client.get()).sendFilesAsArchive(L"C:\\logs", L"", wide(kLogsRoute), none, false, 1);
    const auto part = theUploadedFile(kLogsRoute);
    ASSERT_TRUE(part);
    // The archive's name starts with "tav" and ends with ".tar.gz", and the part is marked gzip.
    EXPECT_TRUE(part->filename.starts_with("tav")) << part->filename;
    EXPECT_TRUE(part->filename.ends_with(".tar.gz")) << part->filename;
    EXPECT_EQ(part->encoding, "gzip");
    ASSERT_TRUE(part->isTar);
    std::map<std::string, std::string> packed;
    // Entries are keyed by base name, so any folder prefix inside the tar does not matter.
    for (const auto& entry : part->entries) packed[std::filesystem::path(entry.name).filename().string()] = entry.data;
    EXPECT_EQ(packed, logs);
    // The archive is gone, the logs stay.
    EXPECT_EQ(tempFiles(), before);
    for (const auto& [name, content] : logs) EXPECT_TRUE(exists(L"C:\\logs\\" + wide(name)));
}

TEST_F(Uploads, TemporaryFilesAreNewPrivateAndUnguessable) {
    const std::wstring first = FileSender::createPrivateTempFile();
    const std::wstring second = FileSender::createPrivateTempFile();
    EXPECT_NE(first, second);
    for (const std::wstring& path : {first, second}) {
        const std::string name = std::filesystem::path(linuxPath(path)).filename().string();
        // 39 characters: "tav" (3), then 32 characters, then ".tmp" (4).
        EXPECT_EQ(name.size(), 3u + 32u + 4u) << name;
        EXPECT_TRUE(name.starts_with("tav") && name.ends_with(".tmp")) << name;
        struct stat st {};
        ASSERT_EQ(::stat(linuxPath(path).c_str(), &st), 0);
        // Mode 0600 means only the owner can read and write. Size zero means each file is newly
        // made.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        std::filesystem::remove(linuxPath(path));
    }
}
