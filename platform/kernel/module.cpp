/* module.cpp - modules by name: LoadLibraryA maps "X.DLL" to libx.so and
 * searches for it itself (LD_LIBRARY_PATH, the fvmail32/ folder beside the
 * platform library, the platform library's folder, the bare name),
 * GetProcAddress reads a module's export table (or its own ELF symbols
 * only), FvModuleFromAddress, and the error mode. */
#include "kernel/internal.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

namespace {

/* Every module handle handed out, so that GetProcAddress can refuse a
 * value that is not one before giving it to the dynamic loader. Never
 * destroyed: modules are used until the very end of the process. */
struct ModuleRegistry {
    std::mutex lock;
    std::unordered_set<void *> handles;
};

ModuleRegistry &Registry()
{
    static ModuleRegistry *registry = new ModuleRegistry;
    return *registry;
}

void RememberHandle(void *handle)
{
    ModuleRegistry &r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.handles.insert(handle);
}

bool IsKnownHandle(void *handle)
{
    ModuleRegistry &r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.handles.count(handle) != 0;
}

std::atomic<UINT> g_errorMode{0};

/* The folder, beside the platform library, that holds the installed
 * modules. */
constexpr char kPrivateModuleFolder[] = "fvmail32";

/* "WSOCK32.DLL" -> "libwsock32.so": directory dropped (either slash),
 * lower-cased, the extension (from the last dot) dropped. */
std::string MapModuleName(const char *name)
{
    const char *base = name;
    for (const char *p = name; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':')
            base = p + 1;
    }
    std::string stem(base);
    size_t dot = stem.rfind('.');
    if (dot != std::string::npos)
        stem.erase(dot);
    for (char &c : stem) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (stem.empty())
        return std::string();
    return "lib" + stem + ".so";
}

bool IsRegularFile(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void *OpenPath(const std::string &path)
{
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

/* The folder this platform library was loaded from, with a trailing '/'. */
std::string PlatformFolder()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&LoadLibraryA), &info) == 0 || info.dli_fname == nullptr)
        return std::string();
    std::string path(info.dli_fname);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return path.substr(0, slash + 1);
}

void *SearchModule(const std::string &file)
{
    /* 1. The folders of LD_LIBRARY_PATH as they are now (tests change it). */
    if (const char *env = getenv("LD_LIBRARY_PATH")) {
        std::string folders(env);
        size_t start = 0;
        while (start <= folders.size()) {
            size_t end = folders.find(':', start);
            if (end == std::string::npos)
                end = folders.size();
            if (end > start) {
                std::string path = folders.substr(start, end - start);
                if (path.back() != '/')
                    path += '/';
                path += file;
                if (IsRegularFile(path)) {
                    if (void *h = OpenPath(path))
                        return h;
                }
            }
            start = end + 1;
        }
    }
    /* 2. The private module folder beside the platform library, then the
     * platform library's own folder. Installed, the platform library lies in
     * the system's library folder and its modules in the folder fvmail32/
     * under it, where no other package's library of the same generic name
     * (libsecurity.so, ...) can stand in for them; in the build tree the
     * modules lie beside the platform library. */
    std::string folder = PlatformFolder();
    if (!folder.empty()) {
        for (const std::string &path : {folder + kPrivateModuleFolder + ("/" + file), folder + file}) {
            if (IsRegularFile(path)) {
                if (void *h = OpenPath(path))
                    return h;
            }
        }
    }
    /* 3. The bare name, for the dynamic loader's own search. */
    return OpenPath(file);
}

struct link_map *LinkMapOfHandle(void *handle)
{
    struct link_map *map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0)
        return nullptr;
    return map;
}

struct link_map *LinkMapOfAddress(const void *address)
{
    Dl_info info;
    void *extra = nullptr;
    if (dladdr1(address, &info, &extra, RTLD_DL_LINKMAP) == 0)
        return nullptr;
    return static_cast<struct link_map *>(extra);
}

/* The main program's handle and link map (dlopen(NULL) never unloads). */
void *MainProgramHandle()
{
    static void *handle = [] {
        void *h = dlopen(nullptr, RTLD_NOW);
        if (h != nullptr)
            RememberHandle(h);
        return h;
    }();
    return handle;
}

/* A symbol of the module itself: dlsym searches the module's dependencies
 * too, so an address is accepted only when it lies in that same module. */
void *OwnSymbol(void *handle, const char *name)
{
    void *address = dlsym(handle, name);
    if (address == nullptr)
        return nullptr;
    struct link_map *module = LinkMapOfHandle(handle);
    if (module == nullptr || LinkMapOfAddress(address) != module)
        return nullptr;
    return address;
}

} // namespace

HMODULE fv::MainProgramModule()
{
    return static_cast<HMODULE>(MainProgramHandle());
}

extern "C" {

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName)
{
    if (lpLibFileName == nullptr || lpLibFileName[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void *handle = nullptr;
    if (std::strchr(lpLibFileName, '/') != nullptr) {
        /* A POSIX path names the file itself. */
        handle = OpenPath(lpLibFileName);
    } else {
        std::string file = MapModuleName(lpLibFileName);
        if (!file.empty())
            handle = SearchModule(file);
    }
    if (handle == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    RememberHandle(handle);
    return static_cast<HMODULE>(handle);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    /* Modules are never unloaded: their code may still be referenced by
     * tables bound earlier, and unloading at exit is never safe. */
    if (hLibModule == nullptr || !IsKnownHandle(hLibModule)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    if (hModule == nullptr || !IsKnownHandle(hModule)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    /* Names below 0x10000 are ordinals, which no module here has. */
    if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void *address = nullptr;
    if (void *table = OwnSymbol(hModule, FV_EXPORT_TABLE_SYMBOL)) {
        for (const FV_EXPORT *entry = static_cast<const FV_EXPORT *>(table); entry->szName != nullptr; ++entry) {
            if (std::strcmp(entry->szName, lpProcName) == 0) {
                address = entry->lpAddress;
                break;
            }
        }
    } else {
        address = OwnSymbol(hModule, lpProcName);
    }
    if (address == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(address);
}

HMODULE FvModuleFromAddress(const void *lpAddress)
{
    struct link_map *module = LinkMapOfAddress(lpAddress);
    if (module == nullptr)
        return nullptr;
    void *main = MainProgramHandle();
    if (main != nullptr && LinkMapOfHandle(main) == module)
        return static_cast<HMODULE>(main);
    Dl_info info;
    if (dladdr(lpAddress, &info) == 0 || info.dli_fname == nullptr)
        return nullptr;
    void *handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return nullptr;
    /* The object stays loaded by whoever loaded it; drop our extra count. */
    dlclose(handle);
    RememberHandle(handle);
    return static_cast<HMODULE>(handle);
}

UINT WINAPI SetErrorMode(UINT uMode)
{
    /* Nothing here shows dialogs; the mode is only kept for the caller. */
    return g_errorMode.exchange(uMode);
}

} // extern "C"
