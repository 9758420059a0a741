/*
 * Makes a throwaway two-level PKI: a self-signed authority and a server certificate it issues,
 * each on a fresh P-256 key, then writes both certificates and the server's private key as PEM
 * files. makeCert builds either kind, picks extensions by its authority flag, and signs with the
 * issuer's key using SHA-256. The server certificate can only be made after the authority, because
 * it needs the authority's certificate and key. Files are created through open, which deletes any
 * existing file and refuses links, and unique_ptr deleters release each OpenSSL object and FILE on
 * every failure path.
 */
#include "tools/mgmt-server/TestCertificates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace mgmtserver {

namespace {

// One deleter type with an overload per resource, so each unique_ptr alias picks the matching free
// call.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Every failure becomes a runtime_error with a shared prefix. noreturn lets callers use it as the
// end of a branch.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test certificates: " + what); }

Key newKey() {
    // EVP_PKEY_Q_keygen makes an EC key on the named curve in a single call.
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) fail("key generation");
    return key;
}

// Extensions are built from OpenSSL config-style text such as "critical,CA:TRUE". The context
// names issuer and subject so that key-identifier values can refer to them. Any rejected value
// goes to fail with the value text.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail(std::string("extension ") + value);
}

// A certificate for `subject` with `key`, issued by `issuer` (itself when null) with `issuerKey`.
Cert makeCert(const std::string& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool authority) {
    Cert cert(X509_new());
    if (!cert) fail("X509_new");
    // Version value 2 means X.509 v3, the version that carries extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof(serial)) != 1) fail("serial");
    // Clearing the top bit of the first byte keeps the 64-bit serial positive once it is encoded
    // as an ASN.1 INTEGER.
    serial[0] &= 0x7f;
    uint64_t value = 0;
    for (unsigned char b : serial) value = (value << 8) | b;
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), value);
    // Validity runs from one hour before now to 30 days after now (30*24*3600 seconds).
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(subject.c_str()),
                               -1, -1, 0);
    // With no issuer, the certificate is self-signed: the issuer name is its own subject name.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    // The subject key identifier is added before the authority key identifier. For a self-signed
    // certificate, signer is this same certificate, so the authority key identifier refers back to
    // it.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (authority) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // issuerKey is the authority's key for the server certificate and the certificate's own key
    // for the authority.
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) fail("signing " + subject);
    return cert;
}

std::unique_ptr<FILE, Free> open(const std::string& path, mode_t mode) {
    // The old file is removed first so O_EXCL can succeed on a rerun. O_EXCL with O_NOFOLLOW then
    // refuses any file or link that appears in the meantime instead of writing through it.
    std::remove(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) fail("cannot write " + path);
    // If fdopen fails, fd is still open and is closed by hand. Once fdopen succeeds, the deleter's
    // fclose closes fd as well.
    std::unique_ptr<FILE, Free> f(::fdopen(fd, "wb"));
    if (!f) {
        ::close(fd);
        fail("cannot write " + path);
    }
    return f;
}

// Certificates get mode 0644. Only the private key is written with 0600.
void writeCert(const std::string& path, X509* cert) {
    auto f = open(path, 0644);
    if (PEM_write_X509(f.get(), cert) != 1) fail("writing " + path);
}

} // namespace

TlsFiles makeTestCertificates(const std::string& folder, const std::string& authorityName) {
    // Fixed names inside folder. main.cpp builds the same three paths to decide whether to call
    // this at all.
    TlsFiles files{folder + "/ca.pem", folder + "/server-cert.pem", folder + "/server-key.pem"};
    Key caKey = newKey();
    Cert ca = makeCert(authorityName, caKey.get(), nullptr, caKey.get(), true);
    Key serverKey = newKey();
    Cert server = makeCert("127.0.0.1", serverKey.get(), ca.get(), caKey.get(), false);
    // Files are written certificates first, key last. A failure partway through leaves the files
    // already written in place.
    writeCert(files.caCertFile, ca.get());
    writeCert(files.serverCertFile, server.get());
    auto f = open(files.serverKeyFile, 0600);
    if (PEM_write_PrivateKey(f.get(), serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("writing " + files.serverKeyFile);
    return files;
}

} // namespace mgmtserver
