// script_server.cpp - the scripted server: the listener and its thread, which
// accepts connections one after the other, and the Player, which runs one
// script over one connection's transport (plain, or TLS from the accept or
// from a starttls step) and records what arrives.
#include "script_server.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fvtest {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr std::size_t kMaxLine = 1 << 20;    // longest line an expect waits for
constexpr std::size_t kMaxData = 256u << 20; // largest message a data step reads
constexpr std::size_t kMaxLoop = 100000;     // passes of one while step
constexpr int kStallReceiveBuffer = 4096;    // the kernel doubles it and keeps a minimum

Deadline after(Millis m)
{
    return Clock::now() + m;
}

enum class Wait { Ready, Timeout, Stopped };

// Waits for `events` on fd (ignored when fd < 0) or for the stop signal on
// wake, until the deadline (none: no limit).
Wait waitFor(int fd, short events, int wake, Deadline deadline, short *revents = nullptr)
{
    for (;;) {
        int ms = -1;
        if (deadline) {
            auto left = std::chrono::ceil<Millis>(*deadline - Clock::now()).count();
            ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
        }
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        int r = ::poll(fds, 2, ms);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return Wait::Ready; // let the following call report the failure
        }
        if (fds[1].revents)
            return Wait::Stopped;
        if (fds[0].revents) {
            if (revents)
                *revents = fds[0].revents;
            return Wait::Ready;
        }
        if (deadline && Clock::now() >= *deadline)
            return Wait::Timeout;
    }
}

std::string unstuff(std::string_view data)
{
    std::string out;
    out.reserve(data.size());
    bool line_start = true;
    for (std::size_t i = 0; i < data.size(); ++i) {
        char c = data[i];
        if (line_start && c == '.') {
            line_start = false;
            continue;
        }
        out += c;
        line_start = c == '\n' && i > 0 && data[i - 1] == '\r';
    }
    return out;
}

std::string millis(Millis m)
{
    return std::to_string(m.count()) + " ms";
}

} // namespace

// ---- One connection ----

class ScriptServer::Player {
public:
    Player(ScriptServer &server, std::size_t index, std::unique_ptr<Transport> transport)
        : server_(server), index_(index), transport_(std::move(transport)), timeout_(server.options_.read_timeout)
    {
    }

    void play(const std::vector<Step> &steps)
    {
        if ((!transport_->tls() || tlsHandshake()) && run(steps, ""))
            finish();
        saveTls();
    }

private:
    enum class Fill { Data, Timeout, Closed, Stopped };

    // Runs the steps; false when the connection ended on the way (closed by
    // a step, by a mismatch, or by stop()).
    bool run(const std::vector<Step> &steps, const std::string &prefix)
    {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            path_ = prefix + std::to_string(i + 1);
            if (!step(steps[i], path_))
                return false;
        }
        return true;
    }

    bool step(const Step &s, const std::string &path)
    {
        step_ = &s;
        switch (s.kind) {
        case Step::Kind::Send:
            return sendStep(s);
        case Step::Kind::Expect:
            return expectStep(s);
        case Step::Kind::If:
        case Step::Kind::While:
            return blockStep(s, path);
        case Step::Kind::Data:
            return dataStep();
        case Step::Kind::Bdat:
            return bdatStep(s);
        case Step::Kind::Silent:
            return silentStep(s);
        case Step::Kind::Stall:
            return stallStep(s);
        case Step::Kind::SetTimeout:
            timeout_ = s.timeout;
            return true;
        case Step::Kind::Close:
            closeGracefully();
            return false;
        case Step::Kind::Abort:
            transport_->abort();
            return false;
        case Step::Kind::ExpectClose:
            return expectCloseStep(s);
        case Step::Kind::StartTls:
            return startTlsStep();
        case Step::Kind::Renegotiate:
            return renegotiateStep(s);
        case Step::Kind::KeyUpdate:
            return keyUpdateStep();
        }
        return false;
    }

    // -- Reporting --

    void fail(const std::string &what)
    {
        std::string where = step_ ? "step " + path_ + " (" + step_->describe() + ")" : "TLS handshake at the accept";
        server_.addError("connection " + std::to_string(index_) + ", " + where + ": " + what);
    }

    // A wait that stop() ended: an error unless the step waits without end.
    bool stopped()
    {
        bool endless =
            step_ && (step_->kind == Step::Kind::Silent || step_->kind == Step::Kind::Stall) && !step_->duration;
        if (!endless)
            fail("the server was stopped before the step was done");
        return false;
    }

    // The reason a read gave up, with the part of a line that did arrive.
    void failRead(Fill f, std::string_view wanted)
    {
        std::string partial = inbuf_.empty() ? "nothing" : quote(inbuf_);
        if (f == Fill::Timeout)
            fail("no " + std::string(wanted) + " within " + millis(timeout_) + "; received " + partial);
        else
            fail(close_reason_ + " before a " + std::string(wanted) + " arrived; received " + partial);
    }

    // -- Reading --

    // Waits (until the deadline, none: no limit) for bytes, reads what is
    // there and records it.
    Fill fill(Deadline deadline)
    {
        if (peer_closed_)
            return Fill::Closed;
        if (corked_ && !release()) {
            peer_closed_ = true;
            close_reason_ = "the held reply could not be sent";
            return Fill::Closed;
        }
        short events = POLLIN;
        // A transport holding bytes (decrypted or not yet processed) is read
        // at once; after a Retry the wait is for what it asked.
        bool must_wait = !transport_->buffered();
        char buffer[16384];
        for (;;) {
            if (must_wait) {
                Wait w = waitFor(transport_->fd(), events, server_.wake_, deadline);
                if (w == Wait::Stopped)
                    return Fill::Stopped;
                if (w == Wait::Timeout)
                    return Fill::Timeout;
            }
            IoResult r = transport_->read(buffer, sizeof buffer);
            switch (r.status) {
            case IoResult::Status::Done:
                inbuf_.append(buffer, r.count);
                server_.recordBytes(index_, std::string_view(buffer, r.count));
                return Fill::Data;
            case IoResult::Status::Retry:
                events = r.wait_events;
                must_wait = true;
                continue;
            case IoResult::Status::Closed:
                peer_closed_ = true;
                close_reason_ = "the client closed the connection";
                return Fill::Closed;
            case IoResult::Status::Failed:
                peer_closed_ = true;
                close_reason_ = "the connection failed (" + failureText(r) + ")";
                return Fill::Closed;
            }
        }
    }

    std::string failureText(const IoResult &r) const
    {
        if (r.error)
            return std::strerror(r.error);
        std::string text = transport_->failure();
        return text.empty() ? "unknown failure" : text;
    }

    // Makes a whole line (up to its LF) available at the start of inbuf_;
    // returns its length with the LF, or 0 with the reason in *why.
    std::size_t line(Fill *why)
    {
        for (;;) {
            std::size_t lf = inbuf_.find('\n');
            if (lf != std::string::npos)
                return lf + 1;
            if (inbuf_.size() > kMaxLine) {
                *why = Fill::Data;
                return 0;
            }
            Fill f = fill(after(timeout_));
            if (f != Fill::Data) {
                *why = f;
                return 0;
            }
        }
    }

    // -- Steps --

    bool expectStep(const Step &s)
    {
        Fill why = Fill::Data;
        std::size_t n = line(&why);
        if (n == 0) {
            if (why == Fill::Stopped)
                return stopped();
            if (why == Fill::Data)
                fail("a line longer than " + std::to_string(kMaxLine) + " bytes arrived");
            else
                failRead(why, "line");
            closeGracefully();
            return false;
        }
        std::string_view got(inbuf_.data(), n);
        if (n < 2 || got[n - 2] != '\r') {
            fail("the line does not end in CR LF: received " + quote(got));
        } else if (!s.pattern.matches(got.substr(0, n - 2))) {
            fail("received " + quote(got));
        } else {
            inbuf_.erase(0, n);
            // A command between chunks gives up the message they began.
            chunked_.clear();
            return true;
        }
        closeGracefully();
        return false;
    }

    bool blockStep(const Step &s, const std::string &path)
    {
        std::size_t passes = 0;
        do {
            step_ = &s;
            path_ = path;
            Fill why = Fill::Data;
            std::size_t n = line(&why);
            if (n == 0 && why == Fill::Stopped)
                return stopped();
            // A line that does not match (or none at all) is left for the next step.
            if (n < 2 || inbuf_[n - 2] != '\r' || !s.pattern.matches(std::string_view(inbuf_.data(), n - 2)))
                return true;
            inbuf_.erase(0, n);
            if (!run(s.body, path + "."))
                return false;
        } while (s.kind == Step::Kind::While && ++passes < kMaxLoop);
        return true;
    }

    bool dataStep()
    {
        std::size_t from = 0;
        for (;;) {
            // The data begins after the CR LF of the DATA line, so a first line
            // of a single period ends it as well.
            std::size_t end = std::string::npos, skip = 0;
            if (inbuf_.compare(0, 3, ".\r\n") == 0) {
                end = 0;
                skip = 3;
            } else {
                std::size_t at = inbuf_.find("\r\n.\r\n", from);
                if (at != std::string::npos) {
                    end = at + 2;
                    skip = at + 5;
                }
            }
            if (end != std::string::npos) {
                server_.recordMessage(index_, unstuff(std::string_view(inbuf_.data(), end)));
                inbuf_.erase(0, skip);
                return true;
            }
            if (inbuf_.size() > kMaxData) {
                fail("more than " + std::to_string(kMaxData) + " bytes of message data");
                closeGracefully();
                return false;
            }
            from = inbuf_.size() < 4 ? 0 : inbuf_.size() - 4;
            Fill f = fill(after(timeout_));
            if (f == Fill::Stopped)
                return stopped();
            if (f != Fill::Data) {
                std::string got = std::to_string(inbuf_.size()) + " bytes of data";
                if (f == Fill::Timeout)
                    fail("no end-of-data marker within " + millis(timeout_) + " after " + got);
                else
                    fail(close_reason_ + " after " + got + " without an end-of-data marker");
                closeGracefully();
                return false;
            }
        }
    }

    // Reads chunks: the line "BDAT n" or "BDAT n LAST" (any case), then n
    // bytes, which join the message being gathered; LAST records it.
    bool bdatStep(const Step &s)
    {
        for (;;) {
            Fill why = Fill::Data;
            std::size_t n = line(&why);
            if (n == 0) {
                if (why == Fill::Stopped)
                    return stopped();
                failRead(why, "BDAT line");
                closeGracefully();
                return false;
            }
            static const std::regex kBdat("BDAT ([0-9]{1,10})( LAST)?\r\n", std::regex::icase);
            std::smatch m;
            std::string got = inbuf_.substr(0, n);
            if (!std::regex_match(got, m, kBdat)) {
                fail("received " + quote(got));
                closeGracefully();
                return false;
            }
            inbuf_.erase(0, n);
            std::size_t count = std::stoul(m[1].str());
            bool last = m[2].matched;
            if (count > kMaxData || chunked_.size() + count > kMaxData) {
                fail("a chunk of " + std::to_string(count) + " bytes is more than the server takes");
                closeGracefully();
                return false;
            }
            while (inbuf_.size() < count) {
                Fill f = fill(after(timeout_));
                if (f == Fill::Stopped)
                    return stopped();
                if (f != Fill::Data) {
                    std::string got_bytes =
                        std::to_string(inbuf_.size()) + " of " + std::to_string(count) + " bytes of a chunk";
                    if (f == Fill::Timeout)
                        fail("no more bytes within " + millis(timeout_) + " after " + got_bytes);
                    else
                        fail(close_reason_ + " after " + got_bytes);
                    closeGracefully();
                    return false;
                }
            }
            chunked_.append(inbuf_, 0, count);
            inbuf_.erase(0, count);
            if (last) {
                server_.recordMessage(index_, std::move(chunked_));
                chunked_.clear();
                return true;
            }
            if (!s.all)
                return true;
            if (!writeAll("250 2.0.0 chunk ok\r\n"))
                return false;
        }
    }

    bool sendStep(const Step &s)
    {
        // A held reply is queued; the next reply that is not held takes the
        // queue along in its first write.
        transport_->cork(s.hold);
        corked_ = s.hold;
        bool raw = s.raw && transport_->tls();
        const std::string &bytes = s.bytes;
        std::size_t limit = s.close_after ? std::min(*s.close_after, bytes.size()) : bytes.size();
        std::size_t pos = 0;
        for (std::size_t piece = 0; pos < limit; ++piece) {
            std::size_t size = limit - pos;
            if (piece < s.pieces.size())
                size = std::min(size, s.pieces[piece]);
            else if (s.piece_every)
                size = std::min(size, s.piece_every);
            if (piece > 0 && s.delay.count() > 0 && waitFor(-1, 0, server_.wake_, after(s.delay)) == Wait::Stopped)
                return stopped();
            if (!writeAll(std::string_view(bytes).substr(pos, size), raw))
                return false;
            pos += size;
        }
        if (s.close_after) {
            closeGracefully();
            return false;
        }
        return true;
    }

    bool writeAll(std::string_view bytes, bool raw = false)
    {
        while (!bytes.empty()) {
            IoResult r = raw ? transport_->tls()->writeRaw(bytes.data(), bytes.size())
                             : transport_->write(bytes.data(), bytes.size());
            if (r.status == IoResult::Status::Done) {
                bytes.remove_prefix(r.count);
                continue;
            }
            if (r.status == IoResult::Status::Retry) {
                Wait w = waitFor(transport_->fd(), r.wait_events, server_.wake_, after(timeout_));
                if (w == Wait::Stopped)
                    return stopped();
                if (w == Wait::Timeout) {
                    fail("the client took no bytes for " + millis(timeout_) + " (" + std::to_string(bytes.size()) +
                         " bytes unsent)");
                    transport_->abort();
                    return false;
                }
                continue;
            }
            fail("the write failed (" + failureText(r) + ")");
            return false;
        }
        return true;
    }

    // Sends what held replies queued (before reading or closing).
    bool release()
    {
        corked_ = false;
        transport_->cork(false);
        for (;;) {
            IoResult r = transport_->flush();
            if (r.status == IoResult::Status::Done)
                return true;
            if (r.status == IoResult::Status::Failed) {
                fail("the write failed (" + failureText(r) + ")");
                return false;
            }
            Wait w = waitFor(transport_->fd(), r.wait_events, server_.wake_, after(timeout_));
            if (w == Wait::Stopped)
                return stopped();
            if (w == Wait::Timeout) {
                fail("the client took no bytes for " + millis(timeout_));
                return false;
            }
        }
    }

    // -- TLS --

    void saveTls()
    {
        if (TlsTransport *tls = transport_->tls())
            server_.recordTls(index_, tls->info());
    }

    // Runs the handshake of a TLS transport to its end (bounded by the read
    // time-out); a failure is an error of this step (or of the accept).
    bool tlsHandshake()
    {
        TlsTransport *tls = transport_->tls();
        Deadline deadline = after(timeout_);
        for (;;) {
            IoResult r = tls->handshake();
            if (r.status == IoResult::Status::Done) {
                saveTls();
                return true;
            }
            if (r.status == IoResult::Status::Closed) { // cut off as the options asked
                saveTls();
                closeGracefully();
                return false;
            }
            if (r.status == IoResult::Status::Failed) {
                fail(failureText(r));
                saveTls();
                closeGracefully(); // reads (and drops) what the client still sends
                return false;
            }
            Wait w = waitFor(transport_->fd(), r.wait_events, server_.wake_, deadline);
            if (w == Wait::Stopped)
                return stopped();
            if (w == Wait::Timeout) {
                fail("no TLS handshake within " + millis(timeout_));
                peer_closed_ = true;
                closeGracefully();
                return false;
            }
        }
    }

    // The TLS controls, or an error of the step when the connection is plain.
    TlsTransport *needTls()
    {
        TlsTransport *tls = transport_->tls();
        if (!tls) {
            fail("the connection does not speak TLS");
            closeGracefully();
        }
        return tls;
    }

    bool startTlsStep()
    {
        if (!server_.options_.tls) {
            fail("the server has no TLS options");
        } else if (transport_->tls()) {
            fail("the connection speaks TLS already");
        } else if (!release()) {
            return false;
        } else if (!inbuf_.empty()) {
            fail("bytes arrived before the TLS handshake: " + quote(inbuf_));
        } else {
            transport_ = makeTlsTransport(std::move(transport_), *server_.options_.tls);
            return tlsHandshake();
        }
        closeGracefully();
        return false;
    }

    // Asks for a new handshake (as often as the step says) and reads on,
    // keeping what the client sends meanwhile, until each is complete.
    bool renegotiateStep(const Step &s)
    {
        TlsTransport *tls = needTls();
        if (!tls || !release())
            return false;
        char buffer[16384];
        for (std::size_t k = 0; k < s.count; ++k) {
            if (tls->renegotiate().status == IoResult::Status::Failed) {
                fail(tls->info().error);
                closeGracefully();
                return false;
            }
            Deadline deadline = after(timeout_);
            short events = POLLIN;
            bool must_wait = false; // the first read sends the request
            while (tls->renegotiating()) {
                if (must_wait) {
                    Wait w = waitFor(transport_->fd(), events, server_.wake_, deadline);
                    if (w == Wait::Stopped)
                        return stopped();
                    if (w == Wait::Timeout) {
                        fail("the renegotiation was not done within " + millis(timeout_));
                        closeGracefully();
                        return false;
                    }
                }
                IoResult r = transport_->read(buffer, sizeof buffer);
                if (r.status == IoResult::Status::Done) {
                    inbuf_.append(buffer, r.count);
                    server_.recordBytes(index_, std::string_view(buffer, r.count));
                    must_wait = !transport_->buffered();
                } else if (r.status == IoResult::Status::Retry) {
                    events = r.wait_events;
                    must_wait = true;
                } else {
                    peer_closed_ = true;
                    close_reason_ = r.status == IoResult::Status::Closed
                                        ? "the client closed the connection"
                                        : "the connection failed (" + failureText(r) + ")";
                    fail(close_reason_ + " during the renegotiation");
                    closeGracefully();
                    return false;
                }
            }
            saveTls();
        }
        return true;
    }

    bool keyUpdateStep()
    {
        TlsTransport *tls = needTls();
        if (!tls || !release())
            return false;
        if (tls->keyUpdate().status == IoResult::Status::Failed) {
            fail(tls->info().error);
            closeGracefully();
            return false;
        }
        return release();
    }

    bool silentStep(const Step &s)
    {
        Deadline deadline;
        if (s.duration)
            deadline = after(*s.duration);
        for (;;) {
            Fill f = fill(deadline);
            if (f == Fill::Stopped)
                return stopped();
            if (f != Fill::Data)
                return true; // the time is up, or the client left
        }
    }

    bool stallStep(const Step &s)
    {
        Deadline deadline;
        if (s.duration)
            deadline = after(*s.duration);
        // Reads nothing: waits only for the time, stop(), or the client going away.
        Wait w = waitFor(transport_->fd(), POLLRDHUP, server_.wake_, deadline);
        if (w == Wait::Stopped)
            return stopped();
        return true;
    }

    bool expectCloseStep(const Step &s)
    {
        for (;;) {
            if (s.allow_data)
                inbuf_.clear();
            if (!inbuf_.empty()) {
                fail("expected the client to close; received " + quote(inbuf_));
                closeGracefully();
                return false;
            }
            if (peer_closed_)
                return true;
            Fill f = fill(after(timeout_));
            if (f == Fill::Stopped)
                return stopped();
            if (f == Fill::Timeout) {
                fail("the client did not close within " + millis(timeout_));
                closeGracefully();
                return false;
            }
        }
    }

    // -- Ending --

    // The script is played: whatever the client still sends is unexpected.
    // Waits (bounded) for the client to close, so that a late byte is seen.
    void finish()
    {
        for (;;) {
            if (!inbuf_.empty()) {
                server_.addError("connection " + std::to_string(index_) +
                                 ": received after the end of the script: " + quote(inbuf_));
                break;
            }
            if (fill(after(timeout_)) != Fill::Data)
                break;
        }
        closeGracefully();
    }

    // Sends FIN after the queued bytes, then keeps reading (and recording)
    // until the client closes too or the wait runs out. Closing a socket with
    // unread bytes would reset the connection instead.
    void closeGracefully()
    {
        if (corked_)
            release();
        transport_->shutdownSend();
        while (fill(after(timeout_)) == Fill::Data) {
            inbuf_.clear();
        }
    }

    ScriptServer &server_;
    std::size_t index_;
    std::unique_ptr<Transport> transport_;
    Millis timeout_;
    std::string chunked_; // the chunks of a message before its LAST
    std::string inbuf_;   // received, not yet consumed by a step
    bool peer_closed_ = false;
    bool corked_ = false; // a held reply is queued in the transport
    std::string close_reason_;
    const Step *step_ = nullptr;
    std::string path_;
};

// ---- The server ----

ScriptServer::ScriptServer(Script script, ServerOptions options)
    : ScriptServer(std::vector<Script>{std::move(script)}, std::move(options))
{
}

ScriptServer::ScriptServer(std::vector<Script> scripts, ServerOptions options)
    : scripts_(std::move(scripts)), options_(std::move(options))
{
    if (scripts_.empty()) {
        errors_.push_back("no script to play");
        done_ = true;
        return;
    }
    std::string failed = listen();
    if (!failed.empty()) {
        errors_.push_back(failed);
        done_ = true;
        return;
    }
    thread_ = std::thread([this] { run(); });
}

// Makes the listener; returns "" or which call failed and why.
std::string ScriptServer::listen()
{
    auto why = [](const char *call) {
        int error = errno;
        return std::string(call) + ": " + std::strerror(error);
    };
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0)
        return why("eventfd");
    listener_ = ::socket(options_.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0)
        return why("socket");
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (options_.ipv6)
        ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    int rcvbuf = 0;
    if (options_.receive_buffer)
        rcvbuf = *options_.receive_buffer;
    else if (std::any_of(scripts_.begin(), scripts_.end(), [](const Script &s) { return s.hasStall(); }))
        rcvbuf = kStallReceiveBuffer;
    if (rcvbuf > 0)
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

    sockaddr_storage storage{};
    socklen_t size;
    if (options_.ipv6) {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(options_.port);
        sin6->sin6_addr = in6addr_loopback;
        size = sizeof *sin6;
    } else {
        auto *sin = reinterpret_cast<sockaddr_in *>(&storage);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(options_.port);
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof *sin;
    }
    auto *addr = reinterpret_cast<sockaddr *>(&storage);
    if (::bind(listener_, addr, size) != 0)
        return why("bind") + (options_.ipv6 ? " (::1 port " : " (127.0.0.1 port ") + std::to_string(options_.port) +
               ")";
    if (::listen(listener_, 16) != 0)
        return why("listen");
    socklen_t len = size;
    if (::getsockname(listener_, addr, &len) != 0)
        return why("getsockname");
    port_ = ntohs(options_.ipv6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                                : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    return {};
}

ScriptServer::~ScriptServer()
{
    stop();
    if (listener_ >= 0)
        ::close(listener_);
    if (wake_ >= 0)
        ::close(wake_);
}

void ScriptServer::stop()
{
    stopping_ = true;
    if (wake_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
    // From the server thread itself (a connection-end callback) there is
    // nothing to join: the thread sees the flag and ends on its own.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void ScriptServer::run()
{
    std::size_t total = options_.connections ? options_.connections : scripts_.size();
    for (std::size_t i = 0; options_.unlimited || i < total; ++i) {
        Wait w = waitFor(listener_, POLLIN, wake_, after(options_.accept_timeout));
        if (w != Wait::Ready) {
            if (!options_.unlimited)
                addError("connection " + std::to_string(i) +
                         (w == Wait::Stopped ? ": the server was stopped before it arrived"
                                             : ": did not arrive within " + millis(options_.accept_timeout)));
            break;
        }
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
                --i; // nothing to take after all: wait again
                continue;
            }
            addError(std::string("accept failed: ") + std::strerror(errno));
            break;
        }
        {
            std::lock_guard lock(mutex_);
            records_.emplace_back().index = i;
        }
        changed_.notify_all();

        auto transport = options_.make_transport ? options_.make_transport(fd) : makeTcpTransport(fd);
        if (options_.tls && options_.implicit_tls)
            transport = makeTlsTransport(std::move(transport), *options_.tls);
        {
            Player player(*this, i, std::move(transport));
            player.play(scripts_[std::min(i, scripts_.size() - 1)].steps());
        } // the transport closes here

        ConnectionRecord copy;
        {
            std::lock_guard lock(mutex_);
            record(i).closed = true;
            if (options_.on_connection_end)
                copy = record(i);
        }
        changed_.notify_all();
        if (options_.on_connection_end)
            options_.on_connection_end(copy);
        if (stopping_)
            break;
    }
    // Further connections are refused rather than left unanswered.
    ::close(listener_);
    listener_ = -1;
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
}

ConnectionRecord &ScriptServer::record(std::size_t index)
{
    return records_.at(index);
}

void ScriptServer::recordBytes(std::size_t index, std::string_view bytes)
{
    {
        std::lock_guard lock(mutex_);
        record(index).received.append(bytes);
    }
    changed_.notify_all();
}

void ScriptServer::recordMessage(std::size_t index, std::string message)
{
    {
        std::lock_guard lock(mutex_);
        record(index).messages.push_back(std::move(message));
    }
    changed_.notify_all();
}

void ScriptServer::recordTls(std::size_t index, const TlsInfo &info)
{
    {
        std::lock_guard lock(mutex_);
        record(index).tls = info;
    }
    changed_.notify_all();
}

TlsInfo ScriptServer::tls(std::size_t index) const
{
    std::lock_guard lock(mutex_);
    return index < records_.size() ? records_[index].tls : TlsInfo{};
}

void ScriptServer::addError(std::string text)
{
    {
        std::lock_guard lock(mutex_);
        errors_.push_back(std::move(text));
    }
    changed_.notify_all();
}

bool ScriptServer::done() const
{
    std::lock_guard lock(mutex_);
    return done_;
}

bool ScriptServer::waitDone(Millis limit) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return done_; });
}

std::size_t ScriptServer::connectionCount() const
{
    std::lock_guard lock(mutex_);
    return records_.size();
}

std::optional<ConnectionRecord> ScriptServer::connection(std::size_t index) const
{
    std::lock_guard lock(mutex_);
    if (index >= records_.size())
        return std::nullopt;
    return records_[index];
}

std::string ScriptServer::received(std::size_t index) const
{
    std::lock_guard lock(mutex_);
    return index < records_.size() ? records_[index].received : std::string();
}

std::vector<std::string> ScriptServer::messages(std::size_t index) const
{
    std::lock_guard lock(mutex_);
    return index < records_.size() ? records_[index].messages : std::vector<std::string>();
}

bool ScriptServer::waitReceived(std::size_t index, std::size_t count, Millis limit) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return index < records_.size() && records_[index].received.size() >= count; });
}

bool ScriptServer::waitClosed(std::size_t index, Millis limit) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return index < records_.size() && records_[index].closed; });
}

std::vector<std::string> ScriptServer::errors() const
{
    std::lock_guard lock(mutex_);
    return errors_;
}

std::string ScriptServer::report() const
{
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string &e : errors_)
        text += e + "\n";
    if (errors_.empty())
        text += "no script errors\n";
    for (const ConnectionRecord &r : records_)
        text += "connection " + std::to_string(r.index) + " received " + quote(r.received, 2000) + "\n";
    return text;
}

} // namespace fvtest
