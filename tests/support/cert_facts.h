// cert_facts.h - what the tests expect fvsend to say about a certificate
// file, read with OpenSSL on the test's side: its end of validity in the
// form "2027-01-01 12:00:00 UTC", and its SHA-256 and SHA-1 fingerprints as
// upper-case hex pairs joined by colons. Empty strings when the file cannot
// be read.
#ifndef FVTEST_CERT_FACTS_H
#define FVTEST_CERT_FACTS_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace fvtest {

struct CertFacts {
    std::string not_after; // "YYYY-MM-DD HH:MM:SS UTC"
    std::string sha256;    // "AB:CD:..." (32 pairs)
    std::string sha1;      // 20 pairs
};

inline std::string hexPairs(const unsigned char *digest, unsigned int length)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i != 0)
            text += ':';
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

inline CertFacts certFacts(const std::string &pem_path)
{
    CertFacts facts;
    std::FILE *file = std::fopen(pem_path.c_str(), "r");
    if (file == nullptr)
        return facts;
    X509 *cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (cert == nullptr)
        return facts;
    std::tm when = {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &when) == 1) {
        char text[40];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", when.tm_year + 1900, when.tm_mon + 1,
                      when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
        facts.not_after = text;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) == 1)
        facts.sha256 = hexPairs(digest, length);
    if (X509_digest(cert, EVP_sha1(), digest, &length) == 1)
        facts.sha1 = hexPairs(digest, length);
    X509_free(cert);
    return facts;
}

} // namespace fvtest

#endif
