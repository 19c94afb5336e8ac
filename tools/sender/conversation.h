// conversation.h - the SMTP conversation of --debug, read back from the
// library's socket trace: the client's command lines ("--> ") and the
// server's reply lines ("<-- "), the plain text of a TLS connection rather
// than its records. Credential lines and AUTH commands show by their length
// only; the message text shows as its size.
#ifndef FVSEND_CONVERSATION_H
#define FVSEND_CONVERSATION_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fvsend {

// Turns trace text, fed in pieces of any size, into conversation lines.
class TraceReader {
public:
    // Reads the complete trace lines of `text` (a last partial line waits
    // for the next call) and appends the conversation lines they finish.
    void feed(std::string_view text, std::vector<std::string> *lines);

private:
    enum class Target { None, ClientSocket, ServerSocket, ClientPlain, ServerPlain };
    void event(std::string_view text, std::vector<std::string> *lines);
    void dump(std::string_view text, std::vector<std::string> *lines);
    void bytes(bool client, std::string_view data, std::vector<std::string> *lines);
    void clientLine(std::string line, std::vector<std::string> *lines);

    std::string partial_; // a trace line not yet ended
    Target target_ = Target::None;
    bool chunk_start_ = false;    // the next dumped byte is the first of a send
    bool socket_tls_ = false;     // the socket carries TLS records from here on
    long owed_credentials_ = -1;  // a TLS buffer of credentials, not dumped
    std::string client_, server_; // lines not yet ended
    bool data_asked_ = false;     // DATA sent, its reply not yet seen
    bool in_data_ = false;        // the message text is going out
    std::uint64_t data_lines_ = 0, data_bytes_ = 0;
};

// Follows a trace file as the library writes it and prints the
// conversation on standard error.
class Conversation {
public:
    Conversation() = default;
    ~Conversation();
    Conversation(const Conversation &) = delete;
    Conversation &operator=(const Conversation &) = delete;

    // A private trace file for the library to write (in $TMPDIR or /tmp,
    // readable by the user only); its name goes to SmtpEnableTrace, and
    // then to forget(), which removes the name while both stay open.
    bool createPrivate(std::string *path, std::string *error);
    void forget();

    // Follows `path`, a trace file the user asked for, from its end.
    bool follow(const std::string &path, std::string *error);

    // Prints what the trace gained since the last call.
    void show();

    // The conversation lines the trace gained since the last call.
    std::vector<std::string> take();

private:
    int fd_ = -1;
    std::string private_path_;
    TraceReader reader_;
};

} // namespace fvsend

#endif
