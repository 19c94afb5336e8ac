/* kernel_test.cpp - the kernel services: last error and thread-local slots
 * per thread, the re-entrant critical section, interlocked operations, ids,
 * the tick count, the system version, global memory and the file calls. */
#include <fvplatform.h>
#include <windows.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

/* Runs fn on a new thread and gives its result. */
template <typename Fn>
auto OnOtherThread(Fn fn)
{
    return std::async(std::launch::async, fn).get();
}

} // namespace

TEST(LastError, IsPerThread)
{
    SetLastError(1234);
    EXPECT_EQ(OnOtherThread([] {
                  DWORD before = GetLastError();
                  SetLastError(99);
                  return before;
              }),
              0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(Tls, ValuesArePerThreadAndStartNull)
{
    DWORD slot = TlsAlloc();
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    int mine = 0;
    EXPECT_EQ(TlsGetValue(slot), nullptr);
    ASSERT_TRUE(TlsSetValue(slot, &mine));
    SetLastError(77);
    EXPECT_EQ(TlsGetValue(slot), &mine);
    EXPECT_EQ(GetLastError(), 0u); /* success is reported, to tell a stored NULL from a failure */

    int theirs = 0;
    void *seen = OnOtherThread([&] {
        void *before = TlsGetValue(slot);
        TlsSetValue(slot, &theirs);
        return TlsGetValue(slot) == &theirs ? before : &theirs;
    });
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(TlsGetValue(slot), &mine);
    EXPECT_TRUE(TlsFree(slot));
}

TEST(Tls, AReallocatedSlotForgetsOldValues)
{
    DWORD slot = TlsAlloc();
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    int value = 0;
    ASSERT_TRUE(TlsSetValue(slot, &value));
    ASSERT_TRUE(TlsFree(slot));
    SetLastError(0);
    EXPECT_EQ(TlsGetValue(slot), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(TlsSetValue(slot, &value));
    EXPECT_FALSE(TlsFree(slot));

    /* The lowest free slot comes back, empty in every thread. */
    DWORD again = TlsAlloc();
    ASSERT_EQ(again, slot);
    EXPECT_EQ(TlsGetValue(again), nullptr);
    EXPECT_TRUE(TlsFree(again));
    EXPECT_FALSE(TlsFree(TLS_OUT_OF_INDEXES));
}

TEST(Tls, RunsOutOfSlotsAndRecovers)
{
    std::vector<DWORD> slots;
    for (int i = 0; i < 5000; ++i) {
        DWORD slot = TlsAlloc();
        if (slot == TLS_OUT_OF_INDEXES)
            break;
        slots.push_back(slot);
    }
    EXPECT_GE(slots.size(), static_cast<size_t>(TLS_MINIMUM_AVAILABLE));
    EXPECT_LT(slots.size(), 5000u);
    SetLastError(0);
    EXPECT_EQ(TlsAlloc(), TLS_OUT_OF_INDEXES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    for (DWORD slot : slots)
        EXPECT_TRUE(TlsFree(slot));
    DWORD slot = TlsAlloc();
    EXPECT_NE(slot, TLS_OUT_OF_INDEXES);
    TlsFree(slot);
}

TEST(CriticalSection, IsReentrantAndExcludesOtherThreads)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    auto otherTries = [&] {
        BOOL got = TryEnterCriticalSection(&section);
        if (got)
            LeaveCriticalSection(&section);
        return got;
    };
    EXPECT_FALSE(OnOtherThread(otherTries));
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    EXPECT_FALSE(OnOtherThread(otherTries)); /* still held once */
    LeaveCriticalSection(&section);
    EXPECT_TRUE(OnOtherThread(otherTries));
    DeleteCriticalSection(&section);
}

TEST(CriticalSection, SerialisesUpdates)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    long long total = 0; /* updated non-atomically under the section only */
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                EnterCriticalSection(&section);
                EnterCriticalSection(&section);
                total = total + 1;
                LeaveCriticalSection(&section);
                LeaveCriticalSection(&section);
            }
        });
    }
    for (auto &worker : workers)
        worker.join();
    EXPECT_EQ(total, 80000);
    DeleteCriticalSection(&section);
}

TEST(Interlocked, ReturnValuesFollowWindows)
{
    LONG volatile value = 5;
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchange(&value, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&value, -4), 9);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 4), 5); /* no match: unchanged */
    EXPECT_EQ(value, 5);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 5), 5);
    EXPECT_EQ(value, 1);
    value = 0x7FFFFFFF;
    EXPECT_EQ(InterlockedIncrement(&value), static_cast<LONG>(0x80000000u)); /* wraps as a 32-bit value */
}

TEST(Interlocked, IncrementsAreAtomic)
{
    LONG volatile counter = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 50000; ++i)
                InterlockedIncrement(&counter);
        });
    }
    for (auto &worker : workers)
        worker.join();
    EXPECT_EQ(counter, 200000);
}

TEST(Identity, ThreadAndProcessIds)
{
    DWORD mine = GetCurrentThreadId();
    EXPECT_EQ(mine, static_cast<DWORD>(syscall(SYS_gettid)));
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    DWORD other = OnOtherThread([] { return GetCurrentThreadId(); });
    EXPECT_NE(other, mine);
    EXPECT_NE(other, 0u);
}

TEST(TickCount, AdvancesAcrossSleep)
{
    DWORD before = GetTickCount();
    Sleep(25);
    DWORD elapsed = GetTickCount() - before; /* unsigned difference survives a wrap */
    EXPECT_GE(elapsed, 24u);
}

TEST(Version, ReportsWindows10OnlyForAValidSize)
{
    OSVERSIONINFOA info;
    std::memset(&info, 0xCC, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
    EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(info.szCSDVersion[0], '\0');

    for (DWORD size : {0u, static_cast<DWORD>(sizeof info - 1), static_cast<DWORD>(sizeof info + 1)}) {
        SCOPED_TRACE(size);
        OSVERSIONINFOA wrong{};
        wrong.dwOSVersionInfoSize = size;
        SetLastError(0);
        EXPECT_FALSE(GetVersionExA(&wrong));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(wrong.dwMajorVersion, 0u);
    }
}

TEST(GlobalMemory, MoveableBlocksLockUnlockAndFree)
{
    HGLOBAL handle = GlobalAlloc(GHND, 13);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(GlobalSize(handle), 13u);
    auto *bytes = static_cast<unsigned char *>(GlobalLock(handle));
    ASSERT_NE(bytes, nullptr);
    EXPECT_NE(static_cast<void *>(bytes), handle);
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(bytes[i], 0) << i; /* GMEM_ZEROINIT */
    EXPECT_EQ(GlobalHandle(bytes), handle);
    EXPECT_EQ(GlobalLock(handle), bytes); /* locked twice */
    EXPECT_TRUE(GlobalUnlock(handle));
    SetLastError(55);
    EXPECT_FALSE(GlobalUnlock(handle)); /* now unlocked: FALSE with no error */
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(0);
    EXPECT_FALSE(GlobalUnlock(handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
    EXPECT_EQ(GlobalFree(handle), nullptr);

    /* A freed handle is refused, not dereferenced. */
    SetLastError(0);
    EXPECT_EQ(GlobalSize(handle), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GlobalLock(handle), nullptr);
    EXPECT_EQ(GlobalFree(handle), handle);
}

TEST(GlobalMemory, FixedAndLocalBlocks)
{
    HGLOBAL fixed = GlobalAlloc(GPTR, 0);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(GlobalSize(fixed), 0u);
    EXPECT_EQ(GlobalLock(fixed), fixed); /* a fixed block's handle is its address */
    EXPECT_EQ(GlobalFree(fixed), nullptr);

    HLOCAL local = LocalAlloc(LPTR, 64);
    ASSERT_NE(local, nullptr);
    auto *bytes = static_cast<unsigned char *>(local);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(bytes[i], 0);
    EXPECT_EQ(GlobalSize(local), 64u);
    EXPECT_EQ(LocalFree(local), nullptr);
    EXPECT_EQ(LocalFree(nullptr), nullptr);

    int notABlock = 0;
    EXPECT_EQ(GlobalSize(&notABlock), 0u);
    EXPECT_FALSE(GlobalUnlock(&notABlock));
    EXPECT_EQ(GlobalHandle(&notABlock), nullptr);

    SetLastError(0);
    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, ~static_cast<SIZE_T>(0)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

class FileCalls : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/fvplatform-file-XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        path_ = pattern;
        content_.resize(1300);
        for (size_t i = 0; i < content_.size(); ++i)
            content_[i] = static_cast<char>('a' + i % 26);
        ASSERT_EQ(write(fd, content_.data(), content_.size()), static_cast<ssize_t>(content_.size()));
        close(fd);
    }
    void TearDown() override
    {
        FvSetReadFailure(FALSE);
        unlink(path_.c_str());
    }
    std::string path_;
    std::string content_;
};

TEST_F(FileCalls, ReadsInBlocksUntilTheEnd)
{
    HFILE file = _lopen(path_.c_str(), OF_READ | OF_SHARE_DENY_NONE);
    ASSERT_NE(file, HFILE_ERROR);
    std::string read;
    char block[512];
    std::vector<UINT> counts;
    for (int i = 0; i < 10; ++i) {
        UINT got = _lread(file, block, sizeof block);
        counts.push_back(got);
        if (got == 0 || got == static_cast<UINT>(HFILE_ERROR))
            break;
        read.append(block, got);
    }
    EXPECT_EQ(counts, (std::vector<UINT>{512, 512, 276, 0}));
    EXPECT_EQ(read, content_);
    EXPECT_EQ(_lclose(file), 0);
    EXPECT_EQ(_lclose(file), HFILE_ERROR);
}

/* Files opened one after another, small and larger, each open while the
 * one before is still open and after it was closed: each reads its own
 * bytes in full, whatever read-ahead an earlier file left behind. */
TEST_F(FileCalls, FilesOneAfterAnotherReadTheirOwnBytes)
{
    std::string larger(70000, '\0');
    for (size_t i = 0; i < larger.size(); ++i)
        larger[i] = static_cast<char>('A' + (i * 7) % 26);
    std::string largerPath = path_ + ".larger";
    int fd = open(largerPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, larger.data(), larger.size()), static_cast<ssize_t>(larger.size()));
    close(fd);

    auto readAll = [](HFILE file) {
        std::string read;
        char block[512];
        for (;;) {
            UINT got = _lread(file, block, sizeof block);
            if (got == 0 || got == static_cast<UINT>(HFILE_ERROR))
                break;
            read.append(block, got);
        }
        return read;
    };
    for (int round = 0; round < 3; ++round) {
        HFILE small = _lopen(path_.c_str(), OF_READ);
        ASSERT_NE(small, HFILE_ERROR);
        HFILE big = _lopen(largerPath.c_str(), OF_READ);
        ASSERT_NE(big, HFILE_ERROR);
        EXPECT_EQ(readAll(small), content_);
        EXPECT_EQ(_lclose(small), 0);
        EXPECT_EQ(readAll(big), larger);
        EXPECT_EQ(_lclose(big), 0);
        HFILE again = _lopen(path_.c_str(), OF_READ);
        ASSERT_NE(again, HFILE_ERROR);
        EXPECT_EQ(readAll(again), content_);
        EXPECT_EQ(_lclose(again), 0);
    }
    unlink(largerPath.c_str());
}

/* A short read ends one call on a regular file only: bytes added to the
 * file afterwards are read by the next call, and a pipe is read on past a
 * short read until the count is met or the writer ends it. */
TEST_F(FileCalls, AShortReadEndsOneCallOnAFileButNotOnAPipe)
{
    HFILE file = _lopen(path_.c_str(), OF_READ);
    ASSERT_NE(file, HFILE_ERROR);
    std::string block(4096, '\0');
    EXPECT_EQ(_lread(file, block.data(), 4096), 1300u);
    int fd = open(path_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "tail", 4), 4);
    close(fd);
    EXPECT_EQ(_lread(file, block.data(), 4096), 4u);
    EXPECT_EQ(block.substr(0, 4), "tail");
    EXPECT_EQ(_lread(file, block.data(), 4096), 0u);
    EXPECT_EQ(_lclose(file), 0);

    std::string fifoPath = path_ + ".fifo";
    ASSERT_EQ(mkfifo(fifoPath.c_str(), 0600), 0);
    /* Opened for both, so that the writer never waits for the reader. */
    std::thread writer([&] {
        int out = open(fifoPath.c_str(), O_RDWR);
        if (out < 0)
            return;
        (void)!write(out, "first ", 6);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)!write(out, "second", 6);
        close(out);
    });
    HFILE pipe = _lopen(fifoPath.c_str(), OF_READ);
    EXPECT_NE(pipe, HFILE_ERROR);
    if (pipe != HFILE_ERROR) {
        EXPECT_EQ(_lread(pipe, block.data(), 100), 12u);
        EXPECT_EQ(block.substr(0, 12), "first second");
        EXPECT_EQ(_lclose(pipe), 0);
    }
    writer.join();
    unlink(fifoPath.c_str());
}

TEST_F(FileCalls, ReadFailureSwitch)
{
    HFILE file = _lopen(path_.c_str(), OF_READ);
    ASSERT_NE(file, HFILE_ERROR);
    char block[512];
    EXPECT_EQ(_lread(file, block, 100), 100u);
    FvSetReadFailure(TRUE);
    EXPECT_EQ(_lread(file, block, 100), static_cast<UINT>(HFILE_ERROR));
    EXPECT_EQ(_lread(file, block, 100), static_cast<UINT>(HFILE_ERROR));
    FvSetReadFailure(FALSE);
    EXPECT_EQ(_lread(file, block, 100), 100u);
    EXPECT_EQ(block[0], content_[100]); /* failed reads consumed nothing */
    _lclose(file);
}

TEST_F(FileCalls, OpenFailures)
{
    std::string missing = path_ + ".missing";
    SetLastError(0);
    EXPECT_EQ(_lopen(missing.c_str(), OF_READ), HFILE_ERROR);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(_lopen("/tmp", OF_READ), HFILE_ERROR); /* a folder is not a file */
    EXPECT_EQ(_lopen(nullptr, OF_READ), HFILE_ERROR);
}

// One look-up gives a file's kind and size: a regular file its size, a
// folder and a pipe their kinds and no size; a missing name and bad
// arguments fail with their errors.
TEST_F(FileCalls, AttributesGiveTheKindAndTheSize)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExA(path_.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(0u, data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
    EXPECT_EQ(0u, data.nFileSizeHigh);
    EXPECT_EQ(content_.size(), data.nFileSizeLow);
    // The write time is after 2020 in 100-nanosecond steps since 1601.
    unsigned long long nWritten = (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                  data.ftLastWriteTime.dwLowDateTime;
    EXPECT_GT(nWritten, 132223104000000000ull);

    ASSERT_TRUE(GetFileAttributesExA("/tmp", GetFileExInfoStandard, &data));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);

    std::string fifo = path_ + ".fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_TRUE(GetFileAttributesExA(fifo.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DEVICE), data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
    EXPECT_EQ(0u, data.nFileSizeLow);
    unlink(fifo.c_str());

    SetLastError(0);
    EXPECT_FALSE(GetFileAttributesExA((path_ + ".missing").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_FALSE(GetFileAttributesExA(nullptr, GetFileExInfoStandard, &data));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(GetFileAttributesExA(path_.c_str(), GetFileExMaxInfoLevel, &data));
    EXPECT_FALSE(GetFileAttributesExA(path_.c_str(), GetFileExInfoStandard, nullptr));
}
