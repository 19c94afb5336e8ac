// sink.cpp - the load tests' SMTP sink: one thread per connection, reads
// polled against the stop descriptor and bounded by the read time-out.
#include "sink.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fvtest {

namespace {

// Plays an SMTP server that accepts mail and records what arrived, either in this process or in a
// forked child. An accepting thread starts one worker per connection; the worker reads commands
// and data through a Stream and hands each message to Deliver(), which files it in its slot under
// the mutex. One eventfd wakes the waiting threads at a stop. SinkProcess runs the same sink
// behind two pipes: the child sends its port, waits for the idle limit, then sends the results as
// raw values in the order in which finish() reads them.
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxData = 16u << 20;
constexpr int kMaxConnections = 1024;

// Removes the period that transparency put before a line that began with one.
std::string Unstuff(std::string_view data)
{
    std::string out;
    out.reserve(data.size());
    bool bLineStart = true;
    for (std::size_t i = 0; i < data.size(); ++i) {
        char c = data[i];
        // Only the first period of a line goes: "..a" becomes ".a", and the second period is kept
        // because bLineStart is already false.
        if (bLineStart && c == '.') {
            bLineStart = false;
            continue;
        }
        out += c;
        bLineStart = c == '\n' && i > 0 && data[i - 1] == '\r';
    }
    return out;
}

bool StartsWith(std::string_view line, std::string_view prefix)
{
    return line.substr(0, prefix.size()) == prefix;
}

// The bytes of one connection, read as they come.
class Stream {
public:
    Stream(int fd, int fdWake, std::chrono::milliseconds timeout) : fd(fd), fdWake(fdWake), timeout(timeout) {}

    // More bytes into buffer: false at the end, on a failure, a time-out or stop.
    bool Fill()
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {fdWake, POLLIN, 0}};
        int nReady = ::poll(fds, 2, static_cast<int>(timeout.count()));
        // The wake-up counts before the data, so a stop ends the read even when the client has
        // sent more.
        if (nReady <= 0 || (fds[1].revents & POLLIN) != 0)
            return false;
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    // One line with its CR LF, or false.
    bool Line(std::string *line)
    {
        for (;;) {
            // Looks for LF alone so that Serve() can report a line without CR. Bytes after the LF
            // stay in the buffer for the next call, which is how pipelined commands are kept.
            std::size_t lf = buffer.find('\n');
            if (lf != std::string::npos) {
                line->assign(buffer, 0, lf + 1);
                buffer.erase(0, lf + 1);
                return true;
            }
            if (buffer.size() > kMaxLine || !Fill())
                return false;
        }
    }

    // The message data up to the end-of-data marker, still stuffed, with the
    // CR LF before the marker; or false.
    bool Data(std::string *data)
    {
        std::size_t from = 0;
        for (;;) {
            // An empty message has its marker at the very start, because Line() already took the
            // CR LF that ended the DATA command.
            if (buffer.compare(0, 3, ".\r\n") == 0) {
                data->clear();
                buffer.erase(0, 3);
                return true;
            }
            std::size_t at = buffer.find("\r\n.\r\n", from);
            if (at != std::string::npos) {
                // Keeps the CR LF and drops the rest of the marker: for "a\r\n.\r\n" at is 1, data
                // gets 3 bytes and 6 leave the buffer.
                data->assign(buffer, 0, at + 2);
                buffer.erase(0, at + 5);
                return true;
            }
            // The marker has 5 bytes, so up to 4 of them may already be at the end of the buffer;
            // the next search steps back over those.
            from = buffer.size() < 4 ? 0 : buffer.size() - 4;
            if (buffer.size() > kMaxData || !Fill())
                return false;
        }
    }

    bool Send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end
            // the whole process.
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    int fd;
    int fdWake;
    std::chrono::milliseconds timeout;
    std::string buffer;
};

} // namespace

std::uint64_t Checksum(std::string_view bytes)
{
    std::uint64_t nHash = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        nHash ^= c;
        nHash *= 1099511628211ull;
    }
    return nHash;
}

LoadSink::LoadSink(std::size_t nSlots, std::chrono::milliseconds readTimeout) : readTimeout(readTimeout), slots(nSlots)
{
    fdWake = ::eventfd(0, EFD_CLOEXEC);
    fdListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t cb = sizeof address;
    // Port 0 lets the system choose, and getsockname() then tells which port it was. On a failure
    // nPort stays 0, no thread starts and the reason is in errors().
    if (fdWake < 0 || fdListen < 0 || ::bind(fdListen, reinterpret_cast<sockaddr *>(&address), cb) != 0 ||
        ::listen(fdListen, kMaxConnections) != 0 ||
        ::getsockname(fdListen, reinterpret_cast<sockaddr *>(&address), &cb) != 0) {
        AddError(std::string("the listener could not be made: ") + std::strerror(errno));
        return;
    }
    nPort = ntohs(address.sin_port);
    acceptor = std::thread([this] { Accept(); });
}

LoadSink::~LoadSink()
{
    // The threads must be gone before the descriptors are closed, since they still poll them.
    stop();
    if (fdListen >= 0)
        ::close(fdListen);
    if (fdWake >= 0)
        ::close(fdWake);
}

void LoadSink::stop()
{
    // The exchange lets one caller write, so a later stop() from the destructor does not write
    // again. Nobody reads the eventfd, so it stays readable and this one write wakes every poll,
    // present and future.
    if (!bStopping.exchange(true) && fdWake >= 0) {
        std::uint64_t nOne = 1;
        [[maybe_unused]] ssize_t n = ::write(fdWake, &nOne, sizeof nOne);
    }
    // The acceptor goes first: once it has ended, no new worker can be added behind the swap
    // below.
    if (acceptor.joinable())
        acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Taken out under the lock but joined without it, because a worker may still need the
        // mutex in Deliver() or AddError().
        threads.swap(workers);
    }
    for (std::thread &thread : threads)
        thread.join();
}

bool LoadSink::waitIdle(std::chrono::milliseconds limit) const
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (nOpen.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void LoadSink::Accept()
{
    // Each wait is bounded so that a stop is seen even without the wake-up.
    while (!bStopping.load()) {
        pollfd fds[2] = {{fdListen, POLLIN, 0}, {fdWake, POLLIN, 0}};
        if (::poll(fds, 2, 1000) <= 0 || (fds[1].revents & POLLIN) != 0)
            continue;
        int fd = ::accept4(fdListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Counted here and not in the worker, so that waitIdle() cannot see 0 while an accepted
        // connection's thread is yet to start.
        ++nOpen;
        ++nAccepted;
        std::lock_guard<std::mutex> lock(mutex);
        workers.emplace_back([this, fd] { Serve(fd); });
    }
}

void LoadSink::Serve(int fd)
{
    Stream stream(fd, fdWake, readTimeout);
    bool bOk = stream.Send("220 sink ESMTP\r\n");
    std::string line;
    while (bOk) {
        if (!stream.Line(&line)) {
            if (!bStopping.load())
                AddError("a connection ended without QUIT");
            break;
        }
        // The line still holds its LF, so the CR is the last byte but one; a lone LF has size 1
        // and is refused before the index is used.
        if (line.size() < 2 || line[line.size() - 2] != '\r') {
            AddError("a line without CR LF: " + line);
            break;
        }
        std::string_view command(line.data(), line.size() - 2);
        if (StartsWith(command, "EHLO ")) {
            bOk = stream.Send("250-sink\r\n250 8BITMIME\r\n");
        } else if (command == "RSET" || StartsWith(command, "MAIL FROM:") || StartsWith(command, "RCPT TO:")) {
            bOk = stream.Send("250 ok\r\n");
        } else if (command == "DATA") {
            std::string data;
            bOk = stream.Send("354 go ahead\r\n") && stream.Data(&data);
            if (bOk) {
                // Done before the reply, so that by the time a client reads 250 the message has
                // been recorded, in its slot or as an error.
                Deliver(Unstuff(data));
                bOk = stream.Send("250 queued\r\n");
            } else if (!bStopping.load()) {
                AddError("message data without an end");
            }
        } else if (command == "QUIT") {
            stream.Send("221 bye\r\n");
            break;
        } else {
            AddError("an unexpected command: " + std::string(command));
            bOk = stream.Send("500 unknown\r\n");
        }
    }
    ::close(fd);
    // Comes last, so that when waitIdle() sees 0 the messages and errors of the connections it
    // counted are recorded.
    --nOpen;
}

void LoadSink::Deliver(std::string_view data)
{
    constexpr std::string_view kIdHeader = "X-Load-Id: ";
    std::size_t end = data.find("\r\n");
    if (!StartsWith(data, kIdHeader) || end == std::string_view::npos) {
        AddError("a message without an identity");
        return;
    }
    std::size_t nSlot = 0;
    std::string_view id = data.substr(kIdHeader.size(), end - kIdHeader.size());
    auto [lpEnd, error] = std::from_chars(id.data(), id.data() + id.size(), nSlot);
    // The whole text must be a number within the slots: with 10 slots "9" passes, while "10",
    // "9x", "-1" and an empty text are refused.
    if (error != std::errc() || lpEnd != id.data() + id.size() || nSlot >= slots.size()) {
        AddError("a message of an unknown identity: " + std::string(id));
        return;
    }
    std::uint64_t nChecksum = Checksum(data);
    std::lock_guard<std::mutex> lock(mutex);
    Delivery &delivery = slots[nSlot];
    delivery.nChecksum = nChecksum;
    delivery.cbSize = data.size();
    // A repeated identity overwrites the checksum and size but raises the count, so a duplicate
    // shows as 2.
    ++delivery.nCount;
    ++nMessages;
}

void LoadSink::AddError(std::string text)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (errorList.size() < 100)
        errorList.push_back(std::move(text));
}

std::vector<LoadSink::Delivery> LoadSink::deliveries() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return slots;
}

std::size_t LoadSink::messageCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return nMessages;
}

std::vector<std::string> LoadSink::errors() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return errorList;
}

namespace {

bool WriteAll(int fd, const void *lpData, std::size_t cb)
{
    const char *lp = static_cast<const char *>(lpData);
    while (cb > 0) {
        ssize_t n = ::write(fd, lp, cb);
        if (n <= 0)
            return false;
        lp += n;
        cb -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads cb bytes, each wait bounded by `limit`.
bool ReadAll(int fd, void *lpData, std::size_t cb, std::chrono::milliseconds limit)
{
    char *lp = static_cast<char *>(lpData);
    while (cb > 0) {
        pollfd pfd = {fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0)
            return false;
        ssize_t n = ::read(fd, lp, cb);
        if (n <= 0)
            return false;
        lp += n;
        cb -= static_cast<std::size_t>(n);
    }
    return true;
}

// Sends the object's own bytes, which works for types without pointers; both ends are the same
// program after a fork, so sizes and layout agree.
template <typename T>
bool WriteValue(int fd, const T &value)
{
    return WriteAll(fd, &value, sizeof value);
}

template <typename T>
bool ReadValue(int fd, T *value, std::chrono::milliseconds limit)
{
    return ReadAll(fd, value, sizeof *value, limit);
}

// The child: serves until the parent asks for the results (or goes away),
// then sends them.
[[noreturn]] void RunSinkChild(std::size_t nSlots, std::chrono::seconds lifetime, int fdIn, int fdOut)
{
    // Stays a failure until every result has been written. The inner block destroys the sink
    // before _exit(), which runs no destructors.
    int nStatus = 1;
    {
        LoadSink sink(nSlots);
        std::uint16_t nPort = sink.port();
        std::int64_t nIdleMillis = 0;
        // A port of 0 is sent as well, so the parent learns of the failure at once. The read then
        // waits for finish(), and fails when the parent closes its end or lifetime runs out.
        if (WriteValue(fdOut, nPort) && nPort != 0 &&
            ReadValue(fdIn, &nIdleMillis, std::chrono::duration_cast<std::chrono::milliseconds>(lifetime))) {
            bool bIdle = sink.waitIdle(std::chrono::milliseconds(nIdleMillis));
            sink.stop();
            std::vector<LoadSink::Delivery> deliveries = sink.deliveries();
            std::vector<std::string> errors = sink.errors();
            std::size_t nErrors = errors.size();
            bool bOk = WriteValue(fdOut, sink.messageCount()) && WriteValue(fdOut, sink.acceptedConnections()) &&
                       WriteValue(fdOut, bIdle) &&
                       WriteAll(fdOut, deliveries.data(), deliveries.size() * sizeof(LoadSink::Delivery)) &&
                       WriteValue(fdOut, nErrors);
            for (const std::string &error : errors) {
                std::size_t cb = error.size();
                bOk = bOk && WriteValue(fdOut, cb) && WriteAll(fdOut, error.data(), cb);
            }
            nStatus = bOk ? 0 : 1;
        }
    }
    ::_exit(nStatus);
}

} // namespace

SinkProcess::SinkProcess(std::size_t nSlots, std::chrono::seconds lifetime)
{
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0)
        return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return;
    }
    // Output still buffered would be written twice, by both processes.
    std::fflush(nullptr);
    pid = ::fork();
    // The child closes the ends it does not use: its own copy of toChild[1] would keep the pipe
    // open and hide the parent's departure.
    if (pid == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        RunSinkChild(nSlots, lifetime, toChild[0], fromChild[1]);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    fdToChild = toChild[1];
    fdFromChild = fromChild[0];
    if (pid < 0 || !ReadValue(fdFromChild, &nPort, std::chrono::seconds(30)))
        nPort = 0;
    nSlotCount = nSlots;
}

SinkProcess::~SinkProcess()
{
    if (fdToChild >= 0)
        ::close(fdToChild); // the child's wait ends: it stops and exits
    if (fdFromChild >= 0)
        ::close(fdFromChild);
    if (pid > 0) {
        // Bounded: the child exits within its idle wait once its input closes.
        for (int i = 0; i < 600 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

SinkProcess::Results SinkProcess::finish(std::chrono::milliseconds idleLimit)
{
    Results results;
    std::int64_t nIdleMillis = idleLimit.count();
    // The child may use up all of idleLimit before its first byte, so the wait for each read is 30
    // seconds longer.
    auto limit = idleLimit + std::chrono::seconds(30);
    results.deliveries.resize(nSlotCount);
    std::size_t nErrors = 0;
    bool bOk = fdToChild >= 0 && WriteValue(fdToChild, nIdleMillis) &&
               ReadValue(fdFromChild, &results.nMessages, limit) && ReadValue(fdFromChild, &results.nAccepted, limit) &&
               ReadValue(fdFromChild, &results.bIdle, limit) &&
               ReadAll(fdFromChild, results.deliveries.data(), nSlotCount * sizeof(LoadSink::Delivery), limit) &&
               ReadValue(fdFromChild, &nErrors, limit);
    for (std::size_t i = 0; bOk && i < nErrors; ++i) {
        std::size_t cb = 0;
        bOk = ReadValue(fdFromChild, &cb, limit) && cb < 4096;
        std::string error(cb, '\0');
        bOk = bOk && ReadAll(fdFromChild, error.data(), cb, limit);
        results.errors.push_back(std::move(error));
    }
    // A cut-off transfer gives empty results, with bIdle false, rather than a mixture of real and
    // default values.
    if (!bOk)
        return Results{};
    return results;
}

} // namespace fvtest
