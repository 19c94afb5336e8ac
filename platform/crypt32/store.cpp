/* store.cpp - certificate stores. The personal store "MY" is a folder of PEM
 * files: the folder named by the environment variable FVMAIL_CERT_STORE, or
 * $HOME/.fvmail32/certs. NAME.crt holds a certificate (any further
 * certificates in it come with it, as its chain); NAME.key, when present,
 * its private key (unencrypted PEM). The certificates are taken in the order
 * of their file names, read once when the store is opened.
 *
 *   CertOpenSystemStoreA(0, "MY")   the personal store; NULL when the folder
 *       is missing (last error ERROR_PATH_NOT_FOUND) or for any other name.
 *   CertCloseStore(store, flags)    one reference less; contexts taken from
 *       the store keep it alive. TRUE.
 *   CertFindCertificateInStore(store, enc, flags, CERT_FIND_ANY, NULL, prev)
 *       the next certificate after prev (which it releases); NULL with
 *       CRYPT_E_NOT_FOUND at the end. */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include <openssl/pem.h>

#include "module.h"

namespace {

/* Never asks for a pass phrase: an encrypted key is no key. */
int NoPassword(char *, int, int, void *)
{
    return -1;
}

std::optional<std::filesystem::path> StoreFolder()
{
    const char *folder = getenv("FVMAIL_CERT_STORE");
    if (folder != nullptr && folder[0] != '\0') {
        return std::filesystem::path(folder);
    }
    const char *home = getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(home) / ".fvmail32" / "certs";
}

/* Reads NAME.crt (and NAME.key) into an entry; false when the file holds
 * no certificate. */
bool ReadEntry(const std::filesystem::path &crt, CertStoreEntry &entry)
{
    BIO *bio = BIO_new_file(crt.c_str(), "r");
    if (bio == nullptr) {
        return false;
    }
    entry.x509 = PEM_read_bio_X509(bio, nullptr, NoPassword, nullptr);
    if (entry.x509 != nullptr) {
        while (X509 *more = PEM_read_bio_X509(bio, nullptr, NoPassword, nullptr)) {
            if (entry.extra == nullptr) {
                entry.extra = sk_X509_new_null();
            }
            if (entry.extra == nullptr || sk_X509_push(entry.extra, more) == 0) {
                X509_free(more);
                break;
            }
        }
    }
    BIO_free(bio);
    if (entry.x509 == nullptr) {
        return false;
    }
    std::filesystem::path keyFile = crt;
    keyFile.replace_extension(".key");
    BIO *keyBio = BIO_new_file(keyFile.c_str(), "r");
    if (keyBio != nullptr) {
        entry.key = PEM_read_bio_PrivateKey(keyBio, nullptr, NoPassword, nullptr);
        BIO_free(keyBio);
    }
    return true;
}

CertStore *OpenPersonalStore()
{
    std::optional<std::filesystem::path> folder = StoreFolder();
    std::error_code ec;
    if (!folder || !std::filesystem::is_directory(*folder, ec)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".crt" && it->is_regular_file(ec)) {
            files.push_back(it->path());
        }
    }
    if (ec) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::sort(files.begin(), files.end(),
              [](const auto &a, const auto &b) { return a.filename().string() < b.filename().string(); });
    CertStore *store = NewStore();
    if (store == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    for (const auto &file : files) {
        CertStoreEntry entry;
        if (ReadEntry(file, entry)) {
            store->entries.push_back(entry);
        }
    }
    return store;
}

} // namespace

CertStore::~CertStore()
{
    for (CertStoreEntry &entry : entries) {
        X509_free(entry.x509);
        FreeCerts(entry.extra);
        EVP_PKEY_free(entry.key);
    }
}

CertStore *NewStore()
{
    return new (std::nothrow) CertStore();
}

void AddRefStore(CertStore *store)
{
    store->refs.fetch_add(1, std::memory_order_relaxed);
}

void ReleaseStore(CertStore *store)
{
    if (store->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete store;
    }
}

extern "C" {

HCERTSTORE WINAPI CertOpenSystemStoreA(HCRYPTPROV_LEGACY, LPCSTR szSubsystemProtocol)
{
    OpenSslCall openssl;
    if (szSubsystemProtocol == nullptr || strcasecmp(szSubsystemProtocol, "MY") != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return OpenPersonalStore();
}

BOOL WINAPI CertCloseStore(HCERTSTORE hCertStore, DWORD)
{
    if (hCertStore != nullptr) {
        ReleaseStore(static_cast<CertStore *>(hCertStore));
    }
    return TRUE;
}

PCCERT_CONTEXT WINAPI CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType, const void *,
                                                 PCCERT_CONTEXT pPrevCertContext)
{
    OpenSslCall openssl;
    CertStore *store = static_cast<CertStore *>(hCertStore);
    size_t next = 0;
    bool sameStore = true;
    if (pPrevCertContext != nullptr) {
        CertContext *prev = AsContext(pPrevCertContext);
        sameStore = prev->store == store;
        next = prev->index + 1;
        ReleaseContext(prev);
    }
    if (store == nullptr || !sameStore || dwFindType != CERT_FIND_ANY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (next >= store->entries.size()) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return nullptr;
    }
    const CertStoreEntry &entry = store->entries[next];
    CertContext *ctx = NewContext(entry.x509, entry.extra, entry.key, store, next);
    if (ctx == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return &ctx->pub;
}

} // extern "C"
