// script.h - the conversation that the scripted test server plays: a list of
// steps (send a reply, expect a line, read message data, fall silent, close...)
// built fluently in C++ or parsed from a text form with one step per line.
#ifndef FVTEST_SCRIPT_H
#define FVTEST_SCRIPT_H

#include <chrono>
#include <cstddef>
#include <optional>
// GCC 12 warns of maybe-uninitialized members inside libstdc++'s regex
// compiler when optimising with sanitizers; the warning is in the library's
// code, not in ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <string>
#include <string_view>
#include <vector>

namespace fvtest {

// How an expected line is compared with the line that arrived (without its
// CR LF). A glob treats '*' as any run of bytes and everything else literally,
// so "EHLO *" accepts every EHLO; Exact compares byte for byte (for lines that
// hold a '*' themselves); Regex is an ECMAScript std::regex that must match
// the whole line.
struct Pattern {
    enum class Kind { Glob, Exact, Regex };

    static Pattern glob(std::string_view text);
    static Pattern exact(std::string_view text);
    static Pattern regex(std::string_view text); // throws std::regex_error

    bool matches(std::string_view line) const;
    std::string describe() const; // e.g. "EHLO *", exactly "*", regex /A.*/

    Kind kind = Kind::Glob;
    std::string text;
    std::regex compiled; // Regex only
};

// True when `line` matches the glob `pattern` ('*' = any run of bytes).
bool globMatch(std::string_view pattern, std::string_view line);

using Millis = std::chrono::milliseconds;

struct Step {
    enum class Kind {
        Send,        // write `bytes` (a reply: text plus CR LF, or raw bytes)
        Expect,      // read one line, which must end in CR LF and match `pattern`
        If,          // if the next line matches `pattern`, take it and play `body`
        While,       // as long as the next line matches, take it and play `body`
        Data,        // read message data up to CR LF "." CR LF and keep it
        Silent,      // keep reading (and recording) but send nothing
        Stall,       // stop reading altogether
        SetTimeout,  // the wait limit for each read from here on
        Close,       // shut the connection down (FIN)
        Abort,       // reset the connection (RST)
        ExpectClose, // wait until the client closes; with `allow_data`, any
                     // bytes before that are fine, otherwise they are a mismatch
        StartTls,    // the TLS handshake on this connection (after a reply to STARTTLS)
        Renegotiate, // TLS 1.2: request a new handshake and wait until it is done, `count` times
        KeyUpdate    // TLS 1.3: send a KeyUpdate that asks the client for one too
    };

    Kind kind = Kind::Send;
    std::string bytes;                      // Send
    std::vector<std::size_t> pieces;        // Send: byte counts of the first pieces
    std::size_t piece_every = 0;            // Send: then pieces of this size (0: the rest at once)
    Millis delay{0};                        // Send: pause between pieces
    std::optional<std::size_t> close_after; // Send: close after this many bytes
    bool raw = false;                       // Send: under the TLS layer (as they stand, not encrypted)
    bool hold = false;                      // Send: leaves with the next send that is not held
    Pattern pattern;                        // Expect, If, While
    std::vector<Step> body;                 // If, While
    std::optional<Millis> duration;         // Silent, Stall (none: until stopped)
    Millis timeout{0};                      // SetTimeout
    bool allow_data = false;                // ExpectClose
    std::size_t count = 1;                  // Renegotiate

    std::string describe() const; // one line, for mismatch reports
};

// A script in fluent form, for example
//   Script().greet("220 test ESMTP").expect("EHLO *")
//       .reply("250-test\r\n250 AUTH LOGIN").expect("QUIT").reply("221 bye").close()
// The modifiers split(), splitEvery(), delay(), closeAfter() and hold() change
// the reply just before them; calling one after any other step throws
// std::logic_error.
//
// On a TLS connection each piece of a reply is one TLS record; sendRaw()
// writes its bytes under the TLS layer (damaged or made-up records); hold()
// keeps a reply back so that it leaves in one TCP write with the next reply
// that is not held (on TLS: several records in one segment). startTls()
// begins the handshake (the connection's ServerOptions::tls says how), and
// renegotiate() and keyUpdate() start a new handshake or a key update there.
class Script {
public:
    Script &greet(std::string_view text) { return reply(text); }
    Script &reply(std::string_view text); // sends text and CR LF
    Script &send(std::string_view bytes); // sends exactly these bytes
    Script &split(std::vector<std::size_t> pieces);
    Script &splitEvery(std::size_t bytes);
    Script &delay(Millis between_pieces);
    Script &closeAfter(std::size_t bytes);
    Script &hold();
    Script &sendRaw(std::string_view bytes);

    Script &expect(std::string_view glob);
    Script &expectExact(std::string_view line);
    Script &expectRegex(std::string_view regex);
    Script &expect(Pattern pattern);
    Script &ifNext(std::string_view glob, Script body);
    Script &whileNext(std::string_view glob, Script body);

    Script &data();
    Script &silent(Millis duration);
    Script &silent(); // until the server is stopped or the client closes
    Script &stall(Millis duration);
    Script &stall(); // until the server is stopped or the client goes away
    Script &timeout(Millis per_read);
    // Ends the script: sends FIN, then goes on reading (and recording) until
    // the client closes as well, at most one read time-out, so that what the
    // client sends after the server's close is kept and no reset is provoked.
    // The same happens after closeAfter() and after a mismatch. A script that
    // ends without close() waits the same way, and reports any further bytes.
    Script &close();
    Script &abort();
    Script &expectClose();
    Script &readToClose();
    Script &quit(); // expects QUIT and answers "221 bye", the end of most conversations
    Script &startTls();
    Script &renegotiate(std::size_t times = 1);
    Script &keyUpdate();

    const std::vector<Step> &steps() const { return steps_; }
    bool hasStall() const;

    // The text form: one step per line, '#' starts a comment line, blank lines
    // and indentation are ignored. A step is a keyword and its argument (the
    // rest of the line after the spaces that follow the keyword). Texts take
    // the escapes \r \n \t \\ and \xHH. Keywords:
    //   greet TEXT | reply TEXT | send BYTES
    //   send-raw BYTES
    //   split N N... | split-every N | delay MS | close-after N | hold
    //   expect GLOB | expect-exact LINE | expect-regex RE
    //   if GLOB ... end | while GLOB ... end
    //   data | silent [MS] | stall [MS] | timeout MS
    //   close | abort | expect-close | read-to-close
    //   starttls | renegotiate [N] | key-update
    // On failure returns nothing and sets *error to "line N: what is wrong".
    static std::optional<Script> parse(std::string_view text, std::string *error);
    // The text form of this script, which parse() reads back into the same
    // steps (every pattern of an if or while step is a glob).
    std::string text() const;

private:
    Step &lastSend(const char *modifier);
    std::vector<Step> steps_;
};

// A normal submission conversation: greeting; EHLO answered with SIZE,
// AUTH LOGIN and 8BITMIME; an optional AUTH LOGIN that accepts any user name
// and password; any number of messages (MAIL, any number of RCPT, DATA, the
// message data); QUIT. submissionScriptText() is its text form.
const char *submissionScriptText();
Script submissionScript();
// The same with STARTTLS offered in the EHLO reply and, when the client asks
// for it, the TLS handshake and a second EHLO before the rest.
const char *submissionStartTlsScriptText();
Script submissionStartTlsScript();

// Expands the escapes of the text form; false (with *error set) on a bad one.
bool unescape(std::string_view text, std::string *out, std::string *error);

// Escapes bytes for one line of the text form (the inverse of unescape):
// CR, LF, tab and backslash as \r \n \t \\, other bytes outside printable
// ASCII and a leading space as \xHH.
std::string escape(std::string_view bytes);

// Shows bytes readably in a report: printable ASCII as is, others escaped.
std::string quote(std::string_view bytes, std::size_t limit = 200);

} // namespace fvtest

#endif
