/*
 * Creates a throwaway certificate authority and a server certificate signed by it, for a TLS
 * server on the loopback address. makeTestCertificates drives the helpers in a fixed order: two
 * RSA keys, the authority, the server certificate, which needs the authority's certificate and
 * key, and last the files. OpenSSL objects sit in unique_ptr with their free functions, so an
 * early return releases them. The authority's private key stays in memory and is gone after the
 * call, so a later run makes a new authority that clients must be given again.
 */
#include "tls.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace emu {
namespace {
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr newKey() {
    return KeyPtr(EVP_RSA_gen(2048), &EVP_PKEY_free);
}

// The context tells OpenSSL which certificates are subject and issuer; the value "hash" is
// computed from the public key of cert, so that key must be set before this is called.
// X509_add_ext stores a copy, hence ext is freed here whether or not it succeeds.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

CertPtr newCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                long serial, bool ca) {
    CertPtr cert(X509_new(), &X509_free);
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, so a client whose clock runs slightly behind accepts it at once.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("cirrusvol emulator"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Without an issuer the certificate names itself. The name is copied, so both subject entries
    // must be in place by now.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    if (ca) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers all the fields set above. X509_sign returns
    // the signature's size, 0 on failure.
    if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0)
        return CertPtr(nullptr, &X509_free);
    return cert;
}

bool writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    // A non-null cert decides what is written; key counts only without one. The key goes out
    // unencrypted, as no cipher or passphrase is passed.
    bool ok = cert != nullptr
                  ? PEM_write_X509(file, cert) == 1
                  : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(file);
    return ok;
}
} // namespace

bool makeTestCertificates(const std::string& folder, std::string& error) {
    std::error_code ec;
    // ec keeps this from throwing; a folder that could not be made shows up below, when writePem
    // cannot open its file.
    std::filesystem::create_directories(folder, ec);
    KeyPtr caKey = newKey(), serverKey = newKey();
    if (!caKey || !serverKey) {
        error = "cannot generate keys";
        return false;
    }
    CertPtr ca = newCert(caKey.get(), "cirrusvol emulator test CA", nullptr, nullptr, 1, true);
    if (!ca) {
        error = "cannot sign the test CA";
        return false;
    }
    CertPtr server = newCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), 2, false);
    // Stops at the first failure; files written before it stay in the folder.
    if (!server || !writePem(folder + "/ca.pem", ca.get(), nullptr) ||
        !writePem(folder + "/server.pem", server.get(), nullptr) ||
        !writePem(folder + "/server.key", nullptr, serverKey.get())) {
        error = "cannot write the test certificates to " + folder;
        return false;
    }
    return true;
}
} // namespace emu
