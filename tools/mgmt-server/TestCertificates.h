// Test equipment: a certificate authority of its own and a server certificate it issued for
// 127.0.0.1 (and "localhost"), written as PEM files into a folder the test owns. A client that
// trusts caCertFile (for example through SSL_CERT_FILE) accepts the stand-in server's https; a
// client that trusts another authority's file refuses it.
#pragma once

#include <string>

namespace mgmtserver {

struct TlsFiles {
    std::string caCertFile;     // <folder>/ca.pem: the authority's certificate (the trust anchor)
    std::string serverCertFile; // <folder>/server-cert.pem: the server's certificate
    std::string serverKeyFile;  // <folder>/server-key.pem: its private key, mode 0600
};

// Makes a fresh authority (P-256 keys, SHA-256 signatures, valid from an hour ago for 30 days) and a
// server certificate with the subject alternative names IP:127.0.0.1 and DNS:localhost and the
// server-authentication usage. The folder must exist; files of these names are replaced. Throws
// std::runtime_error on failure.
TlsFiles makeTestCertificates(const std::string& folder, const std::string& authorityName = "Tavrin Test CA");

} // namespace mgmtserver
