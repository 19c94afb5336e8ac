/* exports.cpp - InitSecurityInterfaceA, the provider's function table, and
 * the module's export table (FvExportTable), its only exported symbol.
 * GetProcAddress reads the export table: InitSecurityInterfaceA and the
 * provider functions by their Windows names. The functions themselves are
 * hidden, so that no Windows name is an ELF symbol of the module. */
#include <type_traits>

#include "fvplatform.h"
#include "module.h"

/* Each function has exactly the type of its table entry. */
#define FVSEC_CHECK(name, type)                                                                                        \
    static_assert(std::is_same_v<decltype(&fvsec_##name), type>, #name " has the type " #type);

FVSEC_CHECK(InitSecurityInterfaceA, INIT_SECURITY_INTERFACE_A)
FVSEC_CHECK(AcquireCredentialsHandleA, ACQUIRE_CREDENTIALS_HANDLE_FN_A)
FVSEC_CHECK(FreeCredentialsHandle, FREE_CREDENTIALS_HANDLE_FN)
FVSEC_CHECK(InitializeSecurityContextA, INITIALIZE_SECURITY_CONTEXT_FN_A)
FVSEC_CHECK(DeleteSecurityContext, DELETE_SECURITY_CONTEXT_FN)
FVSEC_CHECK(ApplyControlToken, APPLY_CONTROL_TOKEN_FN)
FVSEC_CHECK(QueryContextAttributesA, QUERY_CONTEXT_ATTRIBUTES_FN_A)
FVSEC_CHECK(FreeContextBuffer, FREE_CONTEXT_BUFFER_FN)
FVSEC_CHECK(EncryptMessage, ENCRYPT_MESSAGE_FN)
FVSEC_CHECK(DecryptMessage, DECRYPT_MESSAGE_FN)
#undef FVSEC_CHECK

namespace {

SecurityFunctionTableA MakeTable()
{
    SecurityFunctionTableA table{};
    table.dwVersion = SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION;
    table.AcquireCredentialsHandleA = fvsec_AcquireCredentialsHandleA;
    table.FreeCredentialsHandle = fvsec_FreeCredentialsHandle;
    table.InitializeSecurityContextA = fvsec_InitializeSecurityContextA;
    table.DeleteSecurityContext = fvsec_DeleteSecurityContext;
    table.ApplyControlToken = fvsec_ApplyControlToken;
    table.QueryContextAttributesA = fvsec_QueryContextAttributesA;
    table.FreeContextBuffer = fvsec_FreeContextBuffer;
    table.EncryptMessage = fvsec_EncryptMessage;
    table.DecryptMessage = fvsec_DecryptMessage;
    return table;
}

SecurityFunctionTableA functionTable = MakeTable();

} // namespace

extern "C" PSecurityFunctionTableA WINAPI fvsec_InitSecurityInterfaceA(void)
{
    EnsureOpenSsl();
    return &functionTable;
}

#define FVSEC_EXPORT(name)                                                                                             \
    {                                                                                                                  \
#name, reinterpret_cast < void *>(&fvsec_##name)                                                               \
    }

extern "C" __attribute__((visibility("default"))) const FV_EXPORT FvExportTable[] = {
    FVSEC_EXPORT(InitSecurityInterfaceA),
    FVSEC_EXPORT(AcquireCredentialsHandleA),
    FVSEC_EXPORT(FreeCredentialsHandle),
    FVSEC_EXPORT(InitializeSecurityContextA),
    FVSEC_EXPORT(DeleteSecurityContext),
    FVSEC_EXPORT(ApplyControlToken),
    FVSEC_EXPORT(QueryContextAttributesA),
    FVSEC_EXPORT(FreeContextBuffer),
    FVSEC_EXPORT(EncryptMessage),
    FVSEC_EXPORT(DecryptMessage),
    {nullptr, nullptr},
};
