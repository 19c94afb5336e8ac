/* binding.cpp - the security provider and the certificate functions bound
 * once per process, by name: the provider module's function table, ten
 * certificate entry points and the current user's personal store "MY".
 * A failed binding is final for the life of the process. */
#include "secure/channel.h"
#include "secure/secure.h"

#include "core/library.h"
#include "core/procaddr.h"

#include <cstddef>
#include <cstring>

SECURITYAPI SecurityApi;

namespace {

/* The ten certificate entry points, in the order they are resolved. */
bool ResolveCertificateFunctions(HMODULE hModule)
{
    SECURITYAPI &api = SecurityApi;
    api.pfnCertOpenSystemStoreA = GetProcAddressAs<PFN_CERT_OPEN_SYSTEM_STORE_A>(hModule, "CertOpenSystemStoreA");
    api.pfnCertCloseStore = GetProcAddressAs<PFN_CERT_CLOSE_STORE>(hModule, "CertCloseStore");
    api.pfnCertFreeCertificateContext =
        GetProcAddressAs<PFN_CERT_FREE_CERTIFICATE_CONTEXT>(hModule, "CertFreeCertificateContext");
    api.pfnCertFindCertificateInStore =
        GetProcAddressAs<PFN_CERT_FIND_CERTIFICATE_IN_STORE>(hModule, "CertFindCertificateInStore");
    api.pfnCertFindChainInStore = GetProcAddressAs<PFN_CERT_FIND_CHAIN_IN_STORE>(hModule, "CertFindChainInStore");
    api.pfnCertVerifyCertificateChainPolicy =
        GetProcAddressAs<PFN_CERT_VERIFY_CERTIFICATE_CHAIN_POLICY>(hModule, "CertVerifyCertificateChainPolicy");
    api.pfnCertFreeCertificateChain =
        GetProcAddressAs<PFN_CERT_FREE_CERTIFICATE_CHAIN>(hModule, "CertFreeCertificateChain");
    api.pfnCertGetCertificateChain =
        GetProcAddressAs<PFN_CERT_GET_CERTIFICATE_CHAIN>(hModule, "CertGetCertificateChain");
    api.pfnCertGetNameStringA = GetProcAddressAs<PFN_CERT_GET_NAME_STRING_A>(hModule, "CertGetNameStringA");
    api.pfnCertNameToStrA = GetProcAddressAs<PFN_CERT_NAME_TO_STR_A>(hModule, "CertNameToStrA");
    return api.pfnCertOpenSystemStoreA != nullptr && api.pfnCertCloseStore != nullptr &&
           api.pfnCertFreeCertificateContext != nullptr && api.pfnCertFindCertificateInStore != nullptr &&
           api.pfnCertFindChainInStore != nullptr && api.pfnCertVerifyCertificateChainPolicy != nullptr &&
           api.pfnCertFreeCertificateChain != nullptr && api.pfnCertGetCertificateChain != nullptr &&
           api.pfnCertGetNameStringA != nullptr && api.pfnCertNameToStrA != nullptr;
}

void ClearCertificateFunctions()
{
    SECURITYAPI &api = SecurityApi;
    api.pfnCertOpenSystemStoreA = nullptr;
    api.pfnCertCloseStore = nullptr;
    api.pfnCertFreeCertificateContext = nullptr;
    api.pfnCertFindCertificateInStore = nullptr;
    api.pfnCertFindChainInStore = nullptr;
    api.pfnCertVerifyCertificateChainPolicy = nullptr;
    api.pfnCertFreeCertificateChain = nullptr;
    api.pfnCertGetCertificateChain = nullptr;
    api.pfnCertGetNameStringA = nullptr;
    api.pfnCertNameToStrA = nullptr;
}

BOOL FailBinding()
{
    SmtpSetLastError(ERROR_SMTP_SECURE_INITIALIZE);
    return FALSE;
}

/* The modules of this system: the provider ("secur32.dll" on the Windows 95
 * family, "security.dll" on the NT family) and the certificate module, both
 * loaded with the open-file error box switched off. */
void LoadModules(const OSVERSIONINFOA &version)
{
    LPCSTR lpszProvider = nullptr;
    if (version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS && version.dwMajorVersion > 3)
        lpszProvider = "secur32.dll";
    else if (version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion > 3)
        lpszProvider = "security.dll";
    if (lpszProvider == nullptr)
        return;
    UINT uPrevious = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    SecurityApi.hSecurityModule = LoadLibraryA(lpszProvider);
    SecurityApi.hCryptModule = LoadLibraryA("crypt32.dll");
    SetErrorMode(uPrevious);
}

BOOL Bind()
{
    SecurityApi.bSecurityTried = TRUE;

    OSVERSIONINFOA version;
    std::memset(&version, 0, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExA(&version))
        return FailBinding();

    LoadModules(version);
    if (SecurityApi.hSecurityModule == nullptr || SecurityApi.hCryptModule == nullptr)
        return FailBinding();
    if (!ResolveCertificateFunctions(SecurityApi.hCryptModule))
        return FailBinding();

    auto pfnInit = GetProcAddressAs<INIT_SECURITY_INTERFACE_A>(SecurityApi.hSecurityModule, "InitSecurityInterfaceA");
    PSecurityFunctionTableA lpTable = pfnInit != nullptr ? pfnInit() : nullptr;
    if (lpTable == nullptr)
        return FailBinding();
    /* The first 28 entries, through SetContextAttributesA: all a provider
     * of any version has. */
    std::memcpy(&SecurityApi.SecurityFunctions, lpTable, offsetof(SecurityFunctionTableA, SetCredentialsAttributesA));

    /* Without a personal store there are no client certificates; the
     * binding still holds. */
    SecurityApi.hPersonalStore = SecurityApi.pfnCertOpenSystemStoreA(0, "MY");
    if (SecurityApi.hPersonalStore == nullptr)
        SmtpSetLastError(ERROR_SMTP_SECURE_CREDENTIALS);

    SecurityApi.bSecurityBound = TRUE;
    return TRUE;
}

} // namespace

BOOL BindSecurityProvider(void)
{
    /* The first attempt runs under LibraryLock, so that two threads that
     * connect securely at once do not both bind. */
    LibraryLockGuard lock;
    if (SecurityApi.bSecurityTried)
        return SecurityApi.bSecurityBound ? TRUE : FailBinding();
    return Bind();
}

void UnbindSecurityProvider(void)
{
    OSVERSIONINFOA version;
    std::memset(&version, 0, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExA(&version))
        return;
    if (SecurityApi.hPersonalStore != nullptr) {
        SecurityApi.pfnCertCloseStore(SecurityApi.hPersonalStore, 0);
        SecurityApi.hPersonalStore = nullptr;
    }
    /* Windows 95 itself keeps both modules loaded for good. */
    if (version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS && version.dwMajorVersion == 4 &&
        version.dwMinorVersion == 0)
        return;
    if (SecurityApi.hSecurityModule != nullptr)
        FreeLibrary(SecurityApi.hSecurityModule);
    if (SecurityApi.hCryptModule != nullptr)
        FreeLibrary(SecurityApi.hCryptModule);
    SecurityApi.hSecurityModule = nullptr;
    SecurityApi.hCryptModule = nullptr;
    ClearCertificateFunctions();
    SecurityApi.bSecurityTried = FALSE;
    SecurityApi.bSecurityBound = FALSE;
}
