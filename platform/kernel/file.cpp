/* file.cpp - the 16-bit style file calls (_lopen, _lread, _lclose) over
 * POSIX descriptors, and the test switch that makes reads fail. */
#include "kernel/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> g_readFailure{false};

} // namespace

extern "C" {

HFILE WINAPI _lopen(LPCSTR lpPathName, INT iReadWrite)
{
    if (lpPathName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return HFILE_ERROR;
    }
    int access = O_RDONLY;
    switch (iReadWrite & 3) {
    case OF_WRITE:
        access = O_WRONLY;
        break;
    case OF_READWRITE:
        access = O_RDWR;
        break;
    default:
        break;
    }
    /* The sharing bits have no POSIX counterpart and are accepted as given. */
    int fd;
    do {
        fd = open(lpPathName, access | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastError(fv::ErrorFromErrno(errno));
        return HFILE_ERROR;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        /* A folder is not a file that can be read. */
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return HFILE_ERROR;
    }
    return static_cast<HFILE>(fd);
}

UINT WINAPI _lread(HFILE hFile, LPVOID lpBuffer, UINT uBytes)
{
    if (g_readFailure.load()) {
        SetLastError(ERROR_READ_FAULT);
        return static_cast<UINT>(HFILE_ERROR);
    }
    if (hFile < 0 || (lpBuffer == nullptr && uBytes != 0)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<UINT>(HFILE_ERROR);
    }
    /* Read until the count is met or the file ends, as a file read does. */
    auto *target = static_cast<unsigned char *>(lpBuffer);
    UINT done = 0;
    while (done < uBytes) {
        size_t chunk = uBytes - done;
        if (chunk > 0x7FFFF000u)
            chunk = 0x7FFFF000u;
        ssize_t got = read(hFile, target + done, chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(fv::ErrorFromErrno(errno));
            return static_cast<UINT>(HFILE_ERROR);
        }
        if (got == 0)
            break;
        done += static_cast<UINT>(got);
    }
    return done;
}

HFILE WINAPI _lclose(HFILE hFile)
{
    if (hFile < 0 || close(hFile) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return HFILE_ERROR;
    }
    return 0;
}

void FvSetReadFailure(BOOL bFail)
{
    g_readFailure.store(bFail != FALSE);
}

} // extern "C"
