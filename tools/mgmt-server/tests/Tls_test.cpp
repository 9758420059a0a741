// https with a test CA: a client that trusts the CA talks to the server, one that trusts another CA
// refuses it; SSL_CERT_FILE is how a client process is given the CA.
#include <gtest/gtest.h>

#include "platform/testsupport/ChildProcess.h"
#include "tools/mgmt-server/tests/support/ServerTesting.h"
#include "platform/testsupport/TestRoot.h"
#include "tools/mgmt-server/MgmtServer.h"

using mgmtserver::MgmtServer;
using mgmttest::makeClient;

namespace {

mgmtserver::ServerOptions httpsOptions(const mgmtserver::TlsFiles& files) {
    mgmtserver::ServerOptions options;
    options.tls = files;
    return options;
}

// mgmt_https_probe's line for a GET of url, run with SSL_CERT_FILE=caFile.
std::string probe(const std::string& caFile, const std::string& url) {
    // env sets SSL_CERT_FILE for the probe process only. The probe prints a single line, and "no
    // output" stands in when it prints none.
    testsupport::ChildProcess child(
        {"/usr/bin/env", "SSL_CERT_FILE=" + caFile, testsupport::binPath("mgmt_https_probe"), url});
    const std::string line = child.readLine().value_or("no output");
    // Reaps the child before its line is returned.
    child.wait();
    return line;
}

} // namespace

TEST(MgmtServerTls, AClientTrustingTheTestCaTalksHttps) {
    mgmttest::TempFolder folder;
    const mgmtserver::TlsFiles files = mgmtserver::makeTestCertificates(folder.path());
    MgmtServer server(httpsOptions(files));
    EXPECT_EQ(server.url(), "https://127.0.0.1:" + std::to_string(server.port()));

    auto client = makeClient(server.url(), files.caCertFile);
    EXPECT_EQ(mgmttest::registerAgent(client), "tok-1");
    // The registration is the only request. Its record notes that it came over TLS, and no
    // handshake failed.
    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(recorded[0].tls);
    EXPECT_EQ(server.tlsHandshakeFailures(), 0u);
}

TEST(MgmtServerTls, AClientTrustingAnotherCaRefusesTheServer) {
    mgmttest::TempFolder folder, other;
    const mgmtserver::TlsFiles files = mgmtserver::makeTestCertificates(folder.path());
    // A second, unrelated CA that did not sign the server's certificate.
    const mgmtserver::TlsFiles stranger = mgmtserver::makeTestCertificates(other.path(), "Another Test CA");
    MgmtServer server(httpsOptions(files));

    auto client = makeClient(server.url(), stranger.caCertFile);
    EXPECT_THROW(mgmttest::registerAgent(client), web::http::http_exception);
    // Blocks until the server has counted at least one failed handshake, and is false if that does
    // not happen.
    EXPECT_TRUE(server.waitForTlsHandshakeFailures(1));
    // The handshake failed before any HTTP request existed, so nothing is recorded.
    EXPECT_TRUE(server.requests().empty());

    // Plain http to an https server gets no answer either.
    auto plain = makeClient("http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_THROW(mgmttest::registerAgent(plain), web::http::http_exception);
    EXPECT_TRUE(server.requests().empty());
}

TEST(MgmtServerTls, SslCertFileGivesAClientProcessTheCa) {
    mgmttest::TempFolder folder, other;
    const mgmtserver::TlsFiles files = mgmtserver::makeTestCertificates(folder.path());
    const mgmtserver::TlsFiles stranger = mgmtserver::makeTestCertificates(other.path(), "Another Test CA");
    MgmtServer server(httpsOptions(files));
    // Served at /installers/probe, which is why the URL below uses that route.
    server.addDownload("probe", "ok");
    const std::string url = server.absoluteUrl("/installers/probe");

    EXPECT_EQ(probe(files.caCertFile, url), "status 200");
    // The untrusting probe reports only a line beginning with "error ".
    EXPECT_EQ(probe(stranger.caCertFile, url).substr(0, 6), "error ");
    // Only the trusting probe's request reached the server.
    EXPECT_EQ(server.requests().size(), 1u);
}
