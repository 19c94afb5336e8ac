/* file.cpp - the 16-bit style file calls (_lopen, _lread, _lclose) over
 * POSIX descriptors, a file's attributes and size in one look-up
 * (GetFileAttributesExA), and the test switch that makes reads fail. A file
 * opened for reading is read ahead in large pieces, so that a reader that
 * takes it in small blocks pays one system call per piece, not per block.
 * The read-ahead records are found by descriptor in a table and kept for
 * the next file when closed, so that opening one file after another costs
 * no heap allocation once a record big enough exists. */
#include "kernel/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

std::atomic<bool> g_readFailure{false};

/* What has been read of a file beyond what its reader took. */
struct ReadAhead {
    static constexpr size_t kPiece = 256 * 1024;
    /* A piece, or the whole file where that is smaller. */
    static size_t PieceFor(off_t cbFile)
    {
        return cbFile > 0 && static_cast<size_t>(cbFile) < kPiece ? static_cast<size_t>(cbFile) : kPiece;
    }
    /* Made ready for a new file, its buffer grown where the file needs
     * more; false when the memory is not there. */
    bool Reset(off_t cbFile, bool bRegular)
    {
        regular = bRegular;
        size_t want = PieceFor(cbFile);
        if (want > capacity) {
            data.reset(new (std::nothrow) unsigned char[want]);
            capacity = data ? want : 0;
            if (!data)
                return false;
        }
        size = want;
        pos = len = 0;
        return true;
    }
    /* A regular file: a read that gives less than it asked for has met
     * the end, so no further read is made to find it. */
    bool regular = false;
    size_t size = 0;
    size_t capacity = 0;
    std::unique_ptr<unsigned char[]> data;
    size_t pos = 0;
    size_t len = 0;
};

/* The records of the open files by descriptor, and one kept from a closed
 * file for the next. */
struct ReadAheadTable {
    std::vector<std::unique_ptr<ReadAhead>> byFd;
    std::unique_ptr<ReadAhead> spare;
};

std::mutex g_readAheadLock;
ReadAheadTable &ReadAheads()
{
    static auto *table = new ReadAheadTable;
    return *table;
}

ReadAhead *FindReadAhead(int fd)
{
    std::vector<std::unique_ptr<ReadAhead>> &byFd = ReadAheads().byFd;
    return fd >= 0 && static_cast<size_t>(fd) < byFd.size() ? byFd[static_cast<size_t>(fd)].get() : nullptr;
}

/* Gives fd a record; false when the memory is not there. */
bool AttachReadAhead(int fd, off_t cbFile, bool bRegular)
{
    ReadAheadTable &table = ReadAheads();
    std::unique_ptr<ReadAhead> ahead = std::move(table.spare);
    if (!ahead)
        ahead.reset(new (std::nothrow) ReadAhead);
    if (!ahead || !ahead->Reset(cbFile, bRegular))
        return false;
    if (table.byFd.size() <= static_cast<size_t>(fd))
        table.byFd.resize(static_cast<size_t>(fd) + 1);
    table.byFd[static_cast<size_t>(fd)] = std::move(ahead);
    return true;
}

/* Takes fd's record back; the largest one closed is kept. */
void DetachReadAhead(int fd)
{
    ReadAheadTable &table = ReadAheads();
    if (fd < 0 || static_cast<size_t>(fd) >= table.byFd.size() || !table.byFd[static_cast<size_t>(fd)])
        return;
    std::unique_ptr<ReadAhead> ahead = std::move(table.byFd[static_cast<size_t>(fd)]);
    if (!table.spare || table.spare->capacity < ahead->capacity)
        table.spare = std::move(ahead);
}

/* Reads up to count bytes straight from the descriptor: the bytes read,
 * 0 at the end, -1 with errno set. */
ssize_t ReadSome(int fd, unsigned char *target, size_t count)
{
    if (count > 0x7FFFF000u)
        count = 0x7FFFF000u;
    ssize_t got;
    do {
        got = read(fd, target, count);
    } while (got < 0 && errno == EINTR);
    return got;
}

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
    if (access == O_RDONLY) {
        std::lock_guard<std::mutex> guard(g_readAheadLock);
        if (!AttachReadAhead(fd, st.st_size, S_ISREG(st.st_mode))) {
            close(fd);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return HFILE_ERROR;
        }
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
    std::lock_guard<std::mutex> guard(g_readAheadLock);
    ReadAhead *ahead = FindReadAhead(hFile);
    bool atEnd = false;
    while (done < uBytes) {
        size_t want = uBytes - done;
        if (ahead != nullptr && ahead->pos < ahead->len) {
            size_t take = ahead->len - ahead->pos < want ? ahead->len - ahead->pos : want;
            std::memcpy(target + done, ahead->data.get() + ahead->pos, take);
            ahead->pos += take;
            done += static_cast<UINT>(take);
            continue;
        }
        if (atEnd)
            break;
        bool refill = ahead != nullptr && want < ahead->size;
        size_t asked = refill ? ahead->size : want;
        ssize_t got = ReadSome(hFile, refill ? ahead->data.get() : target + done, asked);
        if (got < 0) {
            SetLastError(fv::ErrorFromErrno(errno));
            return static_cast<UINT>(HFILE_ERROR);
        }
        if (got == 0)
            break;
        atEnd = ahead != nullptr && ahead->regular && static_cast<size_t>(got) < asked;
        if (refill) {
            ahead->pos = 0;
            ahead->len = static_cast<size_t>(got);
        } else {
            done += static_cast<UINT>(got);
        }
    }
    return done;
}

namespace {

/* A POSIX time as a FILETIME: 100-nanosecond steps since 1601. */
FILETIME FileTimeOf(const struct timespec &t)
{
    const unsigned long long kEpochDifference = 11644473600ull;
    unsigned long long n = (static_cast<unsigned long long>(t.tv_sec) + kEpochDifference) * 10000000ull +
                           static_cast<unsigned long long>(t.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(n), static_cast<DWORD>(n >> 32)};
}

} // namespace

BOOL WINAPI GetFileAttributesExA(LPCSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation)
{
    if (lpFileName == nullptr || lpFileInformation == nullptr || fInfoLevelId != GetFileExInfoStandard) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    if (stat(lpFileName, &st) != 0) {
        SetLastError(fv::ErrorFromErrno(errno));
        return FALSE;
    }
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (S_ISDIR(st.st_mode))
        data.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    else if (!S_ISREG(st.st_mode))
        data.dwFileAttributes = FILE_ATTRIBUTE_DEVICE;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        data.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
    if (data.dwFileAttributes == 0)
        data.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    data.ftCreationTime = FileTimeOf(st.st_ctim);
    data.ftLastAccessTime = FileTimeOf(st.st_atim);
    data.ftLastWriteTime = FileTimeOf(st.st_mtim);
    unsigned long long cbFile = S_ISREG(st.st_mode) ? static_cast<unsigned long long>(st.st_size) : 0;
    data.nFileSizeHigh = static_cast<DWORD>(cbFile >> 32);
    data.nFileSizeLow = static_cast<DWORD>(cbFile);
    std::memcpy(lpFileInformation, &data, sizeof(data));
    return TRUE;
}

HFILE WINAPI _lclose(HFILE hFile)
{
    {
        std::lock_guard<std::mutex> guard(g_readAheadLock);
        DetachReadAhead(hFile);
    }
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
