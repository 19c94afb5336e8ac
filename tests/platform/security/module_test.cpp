// module_test.cpp - the provider module as a caller binds it: loaded by name,
// its function table in the published order, the same functions by name,
// and no Windows name among its ELF symbols.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <vector>

#include "fvplatform.h"
#include "tls_peer.h"

namespace {

using namespace sectest;

void *ByName(const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(Provider().module, name));
}

TEST(Module, TableInPublishedOrderMatchesExports)
{
    const SecurityFunctionTableA &t = Provider().table;
    EXPECT_GE(t.dwVersion, 1u);
    struct Entry {
        const char *name;
        void *inTable;
    } entries[] = {
        {"AcquireCredentialsHandleA", reinterpret_cast<void *>(t.AcquireCredentialsHandleA)},
        {"FreeCredentialsHandle", reinterpret_cast<void *>(t.FreeCredentialsHandle)},
        {"InitializeSecurityContextA", reinterpret_cast<void *>(t.InitializeSecurityContextA)},
        {"DeleteSecurityContext", reinterpret_cast<void *>(t.DeleteSecurityContext)},
        {"ApplyControlToken", reinterpret_cast<void *>(t.ApplyControlToken)},
        {"QueryContextAttributesA", reinterpret_cast<void *>(t.QueryContextAttributesA)},
        {"FreeContextBuffer", reinterpret_cast<void *>(t.FreeContextBuffer)},
        {"EncryptMessage", reinterpret_cast<void *>(t.EncryptMessage)},
        {"DecryptMessage", reinterpret_cast<void *>(t.DecryptMessage)},
    };
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_NE(e.inTable, nullptr);
        EXPECT_EQ(e.inTable, ByName(e.name));
    }
    // Positions as a caller that copies the table by offset sees them.
    auto *slots = reinterpret_cast<void *const *>(&t.EnumerateSecurityPackagesA);
    EXPECT_EQ(slots[2], ByName("AcquireCredentialsHandleA"));
    EXPECT_EQ(slots[5], ByName("InitializeSecurityContextA"));
    EXPECT_EQ(slots[10], ByName("QueryContextAttributesA"));
    EXPECT_EQ(slots[15], ByName("FreeContextBuffer"));
    EXPECT_EQ(slots[24], ByName("EncryptMessage"));
    EXPECT_EQ(slots[25], ByName("DecryptMessage"));
}

TEST(Module, OnlyTheExportTableIsASymbol)
{
    void *h = reinterpret_cast<void *>(Provider().module);
    EXPECT_NE(dlsym(h, FV_EXPORT_TABLE_SYMBOL), nullptr);
    for (const char *name : {"InitSecurityInterfaceA", "AcquireCredentialsHandleA", "EncryptMessage", "DecryptMessage",
                             "FreeContextBuffer"})
        EXPECT_EQ(dlsym(h, name), nullptr) << name;
}

TEST(Module, StaleHandlesAreRefused)
{
    const SecurityFunctionTableA &t = Provider().table;
    CredHandle cred;
    ASSERT_EQ(Acquire(SP_PROT_TLS1_3_CLIENT, nullptr, &cred), SEC_E_OK);
    CredHandle copy = cred;
    EXPECT_EQ(t.FreeCredentialsHandle(&cred), SEC_E_OK);
    EXPECT_EQ(t.FreeCredentialsHandle(&copy), SEC_E_INVALID_HANDLE);
    CtxtHandle bogus = {12345, 678};
    EXPECT_EQ(t.DeleteSecurityContext(&bogus), SEC_E_INVALID_HANDLE);
    SecPkgContext_StreamSizes sizes;
    EXPECT_EQ(t.QueryContextAttributesA(&bogus, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(t.FreeContextBuffer(nullptr), SEC_E_OK);
}

// Without ISC_REQ_ALLOCATE_MEMORY the token goes into the caller's buffer,
// which must be large enough; a failed first call leaves no context.
TEST(Module, TokenIntoCallersBuffer)
{
    const SecurityFunctionTableA &t = Provider().table;
    CredHandle cred;
    ASSERT_EQ(Acquire(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT, nullptr, &cred), SEC_E_OK);
    const ULONG flags = kRequestFlags & ~static_cast<ULONG>(ISC_REQ_ALLOCATE_MEMORY);
    unsigned char small[16];
    SecBuffer out = {sizeof small, SECBUFFER_TOKEN, small};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
    CtxtHandle ctx{};
    ULONG attrs = 0;
    EXPECT_EQ(t.InitializeSecurityContextA(&cred, nullptr, const_cast<char *>("localhost"), flags, 0,
                                           SECURITY_NATIVE_DREP, nullptr, 0, &ctx, &outDesc, &attrs, nullptr),
              SEC_E_INSUFFICIENT_MEMORY);
    std::vector<unsigned char> big(4096);
    out = {static_cast<ULONG>(big.size()), SECBUFFER_TOKEN, big.data()};
    ASSERT_EQ(t.InitializeSecurityContextA(&cred, nullptr, const_cast<char *>("localhost"), flags, 0,
                                           SECURITY_NATIVE_DREP, nullptr, 0, &ctx, &outDesc, &attrs, nullptr),
              SEC_I_CONTINUE_NEEDED);
    EXPECT_EQ(out.pvBuffer, big.data());
    ASSERT_GT(out.cbBuffer, 5u);
    EXPECT_EQ(big[0], 22); // a handshake record: the ClientHello
    EXPECT_EQ(size_t((big[3] << 8) | big[4]) + 5, out.cbBuffer);
    EXPECT_EQ(attrs & ISC_RET_ALLOCATED_MEMORY, 0u);
    EXPECT_EQ(t.DeleteSecurityContext(&ctx), SEC_E_OK);
    EXPECT_EQ(t.FreeCredentialsHandle(&cred), SEC_E_OK);
}

} // namespace
