// script.cpp - the script builder, line patterns, and the parser of the
// text form that the stand-alone server reads from a file.
#include "script.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace fvtest {

// ---- Patterns ----

bool globMatch(std::string_view pattern, std::string_view line)
{
    // Iterative match with back-tracking to the last '*' only: linear enough
    // for command lines and never recursive.
    std::size_t p = 0, l = 0;
    // star is the position of the last '*' seen in the pattern (npos before the first), and mark
    // is the position in the line where the run it stands for currently ends.
    std::size_t star = std::string_view::npos, mark = 0;
    while (l < line.size()) {
        // The test for '*' comes before the literal comparison, so a '*' in the pattern is taken
        // as a wildcard even when the line holds a '*' at the same place.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = l;
        } else if (p < pattern.size() && pattern[p] == line[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last '*' swallows one more byte and matching resumes just after
            // it. With "a*bc" and "abbc" the first try pairs "bc" with "bb" and fails; mark then
            // moves from 1 to 2 and "bc" fits the rest.
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    // The line is used up, so what remains of the pattern may be stars alone, each standing for
    // nothing. "EHLO *" therefore refuses a bare "EHLO": its space is left over.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

Pattern Pattern::glob(std::string_view text)
{
    Pattern p;
    p.kind = Kind::Glob;
    p.text = text;
    return p;
}

Pattern Pattern::exact(std::string_view text)
{
    Pattern p;
    p.kind = Kind::Exact;
    p.text = text;
    return p;
}

Pattern Pattern::regex(std::string_view text)
{
    Pattern p;
    p.kind = Kind::Regex;
    p.text = text;
    // Compiling here makes a bad expression throw while the script is being built, rather than
    // later when a line is matched during a conversation. parse() catches the exception and turns
    // it into a line error.
    p.compiled = std::regex(p.text, std::regex::ECMAScript);
    return p;
}

bool Pattern::matches(std::string_view line) const
{
    switch (kind) {
    case Kind::Glob:
        return globMatch(text, line);
    case Kind::Exact:
        return text == line;
    case Kind::Regex:
        // regex_match needs the whole line to fit, so "QUIT" as a regex does not accept "QUIT
        // now"; a search for a part must be written with ".*" around it.
        return std::regex_match(line.begin(), line.end(), compiled);
    }
    return false;
}

std::string Pattern::describe() const
{
    // The three kinds get different wording, so that a report shows whether a '*' in the text was
    // a wildcard or a literal character.
    switch (kind) {
    case Kind::Glob:
        return quote(text);
    case Kind::Exact:
        return "exactly " + quote(text);
    case Kind::Regex:
        return "regex /" + text + "/";
    }
    return {};
}

// ---- Steps ----

std::string Step::describe() const
{
    auto ms = [](Millis m) { return std::to_string(m.count()) + " ms"; };
    switch (kind) {
    case Kind::Send: {
        std::string d = "send " + quote(bytes);
        if (raw)
            d = "send-raw " + quote(bytes);
        // Splitting and delay are not part of the description, but the cut-off point is, because
        // it changes what the client gets to see. The text shown is still the whole of bytes,
        // including what lies past the cut.
        if (close_after)
            d += " (close after " + std::to_string(*close_after) + " bytes)";
        if (hold)
            d += " (held)";
        return d;
    }
    case Kind::Expect:
        return "expect " + pattern.describe();
    case Kind::If:
        return "if " + pattern.describe();
    case Kind::While:
        return "while " + pattern.describe();
    case Kind::Data:
        return "data";
    case Kind::Silent:
        return duration ? "silent " + ms(*duration) : "silent";
    case Kind::Stall:
        return duration ? "stall " + ms(*duration) : "stall";
    case Kind::SetTimeout:
        return "timeout " + ms(timeout);
    case Kind::Close:
        return "close";
    case Kind::Abort:
        return "abort";
    case Kind::ExpectClose:
        // Both forms share one step kind; allow_data alone decides which keyword a report shows.
        return allow_data ? "read-to-close" : "expect-close";
    case Kind::StartTls:
        return "starttls";
    case Kind::Renegotiate:
        return count == 1 ? "renegotiate" : "renegotiate " + std::to_string(count);
    case Kind::KeyUpdate:
        return "key-update";
    }
    return {};
}

// ---- Fluent builder ----

namespace {
Step make(Step::Kind kind)
{
    Step s;
    s.kind = kind;
    return s;
}
} // namespace

Script &Script::reply(std::string_view text)
{
    // The CR LF is added once, at the very end. A reply of several lines has to bring its inner
    // line ends along: "250-a\r\n250 b" goes out as "250-a\r\n250 b\r\n".
    Step s = make(Step::Kind::Send);
    s.bytes.assign(text);
    s.bytes += "\r\n";
    steps_.push_back(std::move(s));
    return *this;
}

Script &Script::send(std::string_view bytes)
{
    Step s = make(Step::Kind::Send);
    s.bytes.assign(bytes);
    steps_.push_back(std::move(s));
    return *this;
}

// The modifiers reach the step to change through this method, which is what ties them to the send
// just before. The reference points into steps_, so it must be used before another step is
// appended. The modifier's name goes into the exception text.
Step &Script::lastSend(const char *modifier)
{
    if (steps_.empty() || steps_.back().kind != Step::Kind::Send)
        throw std::logic_error(std::string(modifier) + "() must follow a reply or send step");
    return steps_.back();
}

Script &Script::split(std::vector<std::size_t> pieces)
{
    // Sizes cover the first pieces, in order; splitEvery() can be combined with it to cut up
    // whatever is left after them.
    lastSend("split").pieces = std::move(pieces);
    return *this;
}

Script &Script::splitEvery(std::size_t bytes)
{
    // Zero is refused because piece_every uses 0 to say that the rest goes out in one piece.
    if (bytes == 0)
        throw std::logic_error("splitEvery() needs a piece size above 0");
    lastSend("splitEvery").piece_every = bytes;
    return *this;
}

Script &Script::delay(Millis between_pieces)
{
    lastSend("delay").delay = between_pieces;
    return *this;
}

Script &Script::closeAfter(std::size_t bytes)
{
    // A count beyond the length of the reply is accepted here; the player then sends the whole
    // reply and closes after it. A count of 0 closes without sending any of it.
    lastSend("closeAfter").close_after = bytes;
    return *this;
}

Script &Script::hold()
{
    lastSend("hold").hold = true;
    return *this;
}

Script &Script::sendRaw(std::string_view bytes)
{
    // send() appends exactly one step, so back() is the step to mark. It stays an ordinary Send
    // step, which lets the modifiers follow sendRaw() as well.
    send(bytes);
    steps_.back().raw = true;
    return *this;
}

Script &Script::startTls()
{
    steps_.push_back(make(Step::Kind::StartTls));
    return *this;
}

Script &Script::renegotiate(std::size_t times)
{
    // A count of 0 would make the player's loop end at once and the step pass without a handshake,
    // so it is refused while the script is built.
    if (times == 0)
        throw std::logic_error("renegotiate() needs a count above 0");
    Step s = make(Step::Kind::Renegotiate);
    s.count = times;
    steps_.push_back(std::move(s));
    return *this;
}

Script &Script::keyUpdate()
{
    steps_.push_back(make(Step::Kind::KeyUpdate));
    return *this;
}

Script &Script::expect(Pattern pattern)
{
    Step s = make(Step::Kind::Expect);
    s.pattern = std::move(pattern);
    steps_.push_back(std::move(s));
    return *this;
}

Script &Script::expect(std::string_view glob)
{
    // Plain text is read as a glob, so a '*' in it is a wildcard. A line that holds a literal '*'
    // needs expectExact().
    return expect(Pattern::glob(glob));
}
Script &Script::expectExact(std::string_view line)
{
    return expect(Pattern::exact(line));
}
Script &Script::expectRegex(std::string_view regex)
{
    return expect(Pattern::regex(regex));
}

Script &Script::ifNext(std::string_view glob, Script body)
{
    Step s = make(Step::Kind::If);
    s.pattern = Pattern::glob(glob);
    // The body is taken by value and gives up its steps here, so a caller can pass a temporary
    // Script or keep a copy of its own. Bodies may hold further blocks, since a Step contains a
    // list of steps.
    s.body = std::move(body.steps_);
    steps_.push_back(std::move(s));
    return *this;
}

Script &Script::whileNext(std::string_view glob, Script body)
{
    Step s = make(Step::Kind::While);
    s.pattern = Pattern::glob(glob);
    // As with ifNext(), the body's steps move into this one step; the player goes through them
    // again for each matching line.
    s.body = std::move(body.steps_);
    steps_.push_back(std::move(s));
    return *this;
}

Script &Script::data()
{
    steps_.push_back(make(Step::Kind::Data));
    return *this;
}

Script &Script::silent(Millis duration)
{
    Step s = make(Step::Kind::Silent);
    s.duration = duration;
    steps_.push_back(std::move(s));
    return *this;
}

Script &Script::silent()
{
    // duration stays empty, which the player reads as no deadline. Being stopped during such a
    // step is not reported as an error.
    steps_.push_back(make(Step::Kind::Silent));
    return *this;
}

Script &Script::stall(Millis duration)
{
    Step s = make(Step::Kind::Stall);
    s.duration = duration;
    steps_.push_back(std::move(s));
    return *this;
}

Script &Script::stall()
{
    // No duration again means no deadline, so this step lasts until the server is stopped or the
    // client's side of the connection ends.
    steps_.push_back(make(Step::Kind::Stall));
    return *this;
}

Script &Script::timeout(Millis per_read)
{
    Step s = make(Step::Kind::SetTimeout);
    // The new limit stays in force for the following steps, also after the end of the block in
    // which it was set, because the player keeps a single value per connection.
    s.timeout = per_read;
    steps_.push_back(std::move(s));
    return *this;
}

Script &Script::close()
{
    steps_.push_back(make(Step::Kind::Close));
    return *this;
}

Script &Script::abort()
{
    steps_.push_back(make(Step::Kind::Abort));
    return *this;
}

Script &Script::expectClose()
{
    steps_.push_back(make(Step::Kind::ExpectClose));
    return *this;
}

Script &Script::quit()
{
    // The glob has no '*', so the line must be exactly "QUIT". No close step is added: unless one
    // follows, the script ends here and the player waits for the client to close.
    return expect("QUIT").reply("221 bye");
}

Script &Script::readToClose()
{
    Step s = make(Step::Kind::ExpectClose);
    // This flag is the difference from expectClose(): bytes that arrive before the close are
    // dropped from the input instead of counting as a mismatch.
    s.allow_data = true;
    steps_.push_back(std::move(s));
    return *this;
}

namespace {
bool anyStall(const std::vector<Step> &steps)
{
    for (const Step &s : steps)
        if (s.kind == Step::Kind::Stall || anyStall(s.body))
            return true;
    return false;
}
} // namespace

bool Script::hasStall() const
{
    // The server asks this before it listens, because a script that stalls gets a small receive
    // buffer by default.
    return anyStall(steps_);
}

// ---- Text helpers ----

bool unescape(std::string_view text, std::string *out, std::string *error)
{
    // The output is cleared first and filled as the text is read, so after a failure it holds the
    // part before the bad escape and should not be used.
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            *out += c;
            continue;
        }
        // This moves on to the character after the backslash, and must check for the end before
        // the switch reads it.
        if (++i == text.size()) {
            *error = "a backslash ends the text";
            return false;
        }
        switch (text[i]) {
        case 'r':
            *out += '\r';
            break;
        case 'n':
            *out += '\n';
            break;
        case 't':
            *out += '\t';
            break;
        case '\\':
            *out += '\\';
            break;
        case 'x': {
            unsigned value = 0;
            // substr() gives fewer than two characters near the end of the text, hence the size
            // check below. The check on end rejects a second character that is no digit: "\x4G"
            // stops after one digit and fails, while "\x41" gives 65, an 'A'.
            auto hex = text.substr(i + 1, 2);
            auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
            if (hex.size() != 2 || ec != std::errc() || end != hex.data() + 2) {
                *error = "\\x needs two hexadecimal digits";
                return false;
            }
            *out += static_cast<char>(value);
            // Skips the two digits; the loop's own increment then steps past the last of them.
            i += 2;
            break;
        }
        default:
            *error = std::string("unknown escape \\") + text[i];
            return false;
        }
    }
    return true;
}

// The limit counts input bytes, not the characters written, so escapes can make the result up to
// four times as long. The output is meant for reading: a double quote becomes \", an escape that
// unescape() does not accept.
std::string quote(std::string_view bytes, std::size_t limit)
{
    std::string q = "\"";
    std::size_t n = 0;
    // Going through the bytes as unsigned char keeps those from 0x80 up positive, so that 0xFF
    // prints as \xFF and not as a sign-extended number.
    for (unsigned char c : bytes) {
        // The cut comes when a byte beyond the limit turns up, so a text of exactly limit bytes is
        // shown whole. With a limit of 3, "abcd" becomes "abc"... (4 bytes), where the number is
        // the full length.
        if (n++ == limit) {
            q += "\"... (" + std::to_string(bytes.size()) + " bytes)";
            return q;
        }
        switch (c) {
        case '\r':
            q += "\\r";
            break;
        case '\n':
            q += "\\n";
            break;
        case '\t':
            q += "\\t";
            break;
        case '\\':
            q += "\\\\";
            break;
        case '"':
            q += "\\\"";
            break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                q += static_cast<char>(c);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                q += hex;
            }
        }
    }
    return q + "\"";
}

std::string escape(std::string_view bytes)
{
    std::string e;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r')
            e += "\\r";
        else if (c == '\n')
            e += "\\n";
        else if (c == '\t')
            e += "\\t";
        else if (c == '\\')
            e += "\\\\";
        else if (c > 0x20 && c < 0x7F && !(i == 0 && c == '#'))
            e += static_cast<char>(c);
        else if (c == ' ' && i > 0)
            e += ' ';
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            e += hex;
        }
    }
    return e;
}

// ---- Text form ----

namespace {

void writeSteps(const std::vector<Step> &steps, std::string *out)
{
    auto line = [out](const std::string &text) { *out += text + "\n"; };
    auto ms = [](Millis m) { return std::to_string(m.count()); };
    for (const Step &s : steps) {
        switch (s.kind) {
        case Step::Kind::Send:
            line((s.raw ? "send-raw " : "send ") + escape(s.bytes));
            if (!s.pieces.empty()) {
                std::string pieces = "split";
                for (std::size_t n : s.pieces)
                    pieces += " " + std::to_string(n);
                line(pieces);
            }
            if (s.piece_every != 0)
                line("split-every " + std::to_string(s.piece_every));
            if (s.delay.count() != 0)
                line("delay " + ms(s.delay));
            if (s.close_after)
                line("close-after " + std::to_string(*s.close_after));
            if (s.hold)
                line("hold");
            break;
        case Step::Kind::Expect:
            line((s.pattern.kind == Pattern::Kind::Glob    ? "expect "
                  : s.pattern.kind == Pattern::Kind::Exact ? "expect-exact "
                                                           : "expect-regex ") +
                 escape(s.pattern.text));
            break;
        case Step::Kind::If:
        case Step::Kind::While:
            line((s.kind == Step::Kind::If ? "if " : "while ") + escape(s.pattern.text));
            writeSteps(s.body, out);
            line("end");
            break;
        case Step::Kind::Silent:
        case Step::Kind::Stall:
            line(std::string(s.kind == Step::Kind::Silent ? "silent" : "stall") +
                 (s.duration ? " " + ms(*s.duration) : std::string()));
            break;
        case Step::Kind::SetTimeout:
            line("timeout " + ms(s.timeout));
            break;
        default:
            line(s.describe()); // the steps without arguments, and renegotiate N
            break;
        }
    }
}

} // namespace

std::string Script::text() const
{
    std::string out;
    writeSteps(steps_, &out);
    return out;
}

namespace {

// The whole word must be a decimal number that fits: "12a", "-1" and an overflowing value all
// fail. Zero passes, so callers that need more than 0 check for it themselves.
bool parseCount(std::string_view word, std::size_t *value)
{
    if (word.empty())
        return false;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value);
    return ec == std::errc() && end == word.data() + word.size();
}

// Runs of blanks count as one separator and yield no empty words. The views point into the given
// text and are valid only as long as it is.
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t')
            ++i;
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

} // namespace

std::optional<Script> Script::parse(std::string_view text, std::string *error)
{
    // Open blocks: the script being filled and, below it, the enclosing ones
    // with the If/While step that each open block will become.
    struct Frame {
        Script script;
        Step head;
        std::size_t line = 0;
    };
    // The bottom frame holds the script itself and is never popped; its head stays unused. A stack
    // of one frame therefore means that no block is open.
    std::vector<Frame> stack(1);
    std::size_t number = 0;
    std::string message;

    auto fail = [&](const std::string &what) {
        *error = "line " + std::to_string(number) + ": " + what;
        return std::nullopt;
    };

    while (!text.empty()) {
        // Blank and comment lines are counted as well, so that the number in an error agrees with
        // an editor's.
        ++number;
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // A last line without a newline takes all that is left, which ends the loop; otherwise the
        // newline goes too.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos || line[start] == '#')
            continue;
        line.remove_prefix(start);
        std::size_t gap = line.find_first_of(" \t");
        std::string_view key = line.substr(0, gap);
        std::string_view arg;
        if (gap != std::string_view::npos) {
            arg = line.substr(gap);
            // With nothing but blanks after the keyword the search gives npos, which min() turns
            // into the full length, leaving an empty argument. Blanks at the end of a text
            // argument are kept and become part of the bytes.
            arg.remove_prefix(std::min(arg.find_first_not_of(" \t"), arg.size()));
        }

        // This reference points into stack, so opening or closing a block makes it invalid. It is
        // fetched anew for each line and must not be used after the push or pop below.
        Script &s = stack.back().script;
        std::string bytes;
        auto textArg = [&]() {
            if (!unescape(arg, &bytes, &message))
                return false;
            return true;
        };
        auto oneCount = [&](std::size_t *value) {
            auto w = words(arg);
            return w.size() == 1 && parseCount(w[0], value);
        };
        auto optionalMillis = [&](std::optional<Millis> *value) {
            if (arg.empty())
                return true;
            std::size_t n = 0;
            if (!oneCount(&n))
                return false;
            *value = Millis(n);
            return true;
        };
        auto noArg = [&]() { return arg.empty(); };

        try {
            if (key == "greet" || key == "reply" || key == "send" || key == "send-raw") {
                if (!textArg())
                    return fail(message);
                if (key == "send" || key == "send-raw") {
                    if (bytes.empty())
                        return fail(std::string(key) + " needs bytes");
                    key == "send" ? s.send(bytes) : s.sendRaw(bytes);
                } else {
                    s.reply(bytes);
                }
            } else if (key == "split" || key == "split-every" || key == "delay" || key == "close-after" ||
                       key == "hold") {
                // lastSend() makes the same check but throws std::logic_error, which is not caught
                // here; checking first turns it into an ordinary line error. Each block starts
                // with an empty list, so a modifier cannot reach back to a reply before the if,
                // while or end.
                if (s.steps_.empty() || s.steps_.back().kind != Step::Kind::Send)
                    return fail(std::string(key) + " must follow greet, reply or send");
                std::size_t n = 0;
                if (key == "hold") {
                    if (!noArg())
                        return fail("hold takes no argument");
                    s.hold();
                } else if (key == "split") {
                    std::vector<std::size_t> pieces;
                    for (auto w : words(arg)) {
                        if (!parseCount(w, &n) || n == 0)
                            return fail("split takes byte counts above 0");
                        pieces.push_back(n);
                    }
                    if (pieces.empty())
                        return fail("split takes byte counts above 0");
                    s.split(std::move(pieces));
                } else if (!oneCount(&n)) {
                    return fail(std::string(key) + " takes one number");
                } else if (key == "split-every") {
                    if (n == 0)
                        return fail("split-every takes a number above 0");
                    s.splitEvery(n);
                } else if (key == "delay") {
                    s.delay(Millis(n));
                } else {
                    s.closeAfter(n);
                }
            } else if (key == "expect" || key == "expect-exact" || key == "expect-regex" || key == "if" ||
                       key == "while") {
                if (!textArg())
                    return fail(message);
                if (key == "expect") {
                    s.expect(bytes);
                } else if (key == "expect-exact") {
                    s.expectExact(bytes);
                } else if (key == "expect-regex") {
                    s.expectRegex(bytes);
                } else {
                    // An if or while adds no step yet. It opens a frame that collects the
                    // following lines, and its own line number is kept for the report of a missing
                    // end.
                    Frame f;
                    f.head.kind = key == "if" ? Step::Kind::If : Step::Kind::While;
                    f.head.pattern = Pattern::glob(bytes);
                    f.line = number;
                    stack.push_back(std::move(f));
                }
            } else if (key == "end") {
                if (!noArg())
                    return fail("end takes no argument");
                if (stack.size() == 1)
                    return fail("end without if or while");
                // The frame is moved out before the pop, so that back() is then the enclosing
                // block. The finished step lands there, in the place where its if or while stood.
                Frame f = std::move(stack.back());
                stack.pop_back();
                f.head.body = std::move(f.script.steps_);
                stack.back().script.steps_.push_back(std::move(f.head));
            } else if (key == "silent" || key == "stall") {
                std::optional<Millis> d;
                if (!optionalMillis(&d))
                    return fail(std::string(key) + " takes nothing or milliseconds");
                if (key == "silent")
                    d ? s.silent(*d) : s.silent();
                else
                    d ? s.stall(*d) : s.stall();
            } else if (key == "timeout") {
                std::size_t n = 0;
                if (!oneCount(&n) || n == 0)
                    return fail("timeout takes milliseconds above 0");
                s.timeout(Millis(n));
            } else if (key == "renegotiate") {
                std::size_t n = 1;
                if (!arg.empty() && (!oneCount(&n) || n == 0))
                    return fail("renegotiate takes nothing or a count above 0");
                s.renegotiate(n);
            } else if (key == "starttls" || key == "key-update") {
                if (!noArg())
                    return fail(std::string(key) + " takes no argument");
                key == "starttls" ? s.startTls() : s.keyUpdate();
            } else if (key == "data" || key == "close" || key == "abort" || key == "expect-close" ||
                       key == "read-to-close") {
                if (!noArg())
                    return fail(std::string(key) + " takes no argument");
                if (key == "data")
                    s.data();
                else if (key == "close")
                    s.close();
                else if (key == "abort")
                    s.abort();
                else if (key == "expect-close")
                    s.expectClose();
                else
                    s.readToClose();
            } else {
                return fail("unknown step '" + std::string(key) + "'");
            }
        } catch (const std::regex_error &e) {
            return fail(std::string("bad regular expression: ") + e.what());
        }
    }
    if (stack.size() > 1) {
        // Reports the line that opened the innermost unclosed block, rather than the last line of
        // the text.
        number = stack.back().line;
        return fail("if or while without end");
    }
    return std::move(stack.front().script);
}

// ---- The built-in conversation ----

namespace {
// The part of the submission conversation after the EHLO exchange.
const char kSubmissionRest[] = R"(if AUTH LOGIN
  reply 334 VXNlcm5hbWU6
  expect *
  reply 334 UGFzc3dvcmQ6
  expect *
  reply 235 2.7.0 Authentication successful
end
while RSET
  reply 250 2.0.0 OK
end
while MAIL FROM:*
  reply 250 2.1.0 Sender OK
  while RCPT TO:*
    reply 250 2.1.5 Recipient OK
  end
  expect DATA
  reply 354 End data with <CR><LF>.<CR><LF>
  data
  reply 250 2.0.0 Message accepted
  while RSET
    reply 250 2.0.0 OK
  end
end
expect QUIT
reply 221 2.0.0 Bye
close
)";

// The built-in texts go through the same parser as a script from a file. An error in one is a
// programming mistake, so it is thrown instead of being returned.
Script parseBuiltIn(const char *text)
{
    std::string error;
    std::optional<Script> script = Script::parse(text, &error);
    if (!script)
        throw std::logic_error("built-in script: " + error);
    return std::move(*script);
}
} // namespace

const char *submissionScriptText()
{
    // The string is static, so the returned pointer stays valid and the text is put together once.
    // The doubled backslashes leave \r and \n as escapes in the text, for parse() to expand; the
    // single \n ends the script line.
    static const std::string text =
        std::string("# A submission server that accepts every message (each may begin with RSET).\n"
                    "greet 220 localhost ESMTP fvscriptserver\n"
                    "expect EHLO *\n"
                    "reply 250-localhost\\r\\n250-SIZE 10240000\\r\\n250-AUTH LOGIN\\r\\n250 8BITMIME\n") +
        kSubmissionRest;
    return text.c_str();
}

const char *submissionStartTlsScriptText()
{
    // The block is an if, so a client that skips STARTTLS goes straight on: its next line does not
    // match and is left for the shared steps after the block. After the handshake EHLO is expected
    // again, and its reply no longer offers STARTTLS.
    static const std::string text =
        std::string(
            "# A submission server that offers STARTTLS and accepts every message.\n"
            "greet 220 localhost ESMTP fvscriptserver\n"
            "expect EHLO *\n"
            "reply 250-localhost\\r\\n250-SIZE 10240000\\r\\n250-STARTTLS\\r\\n250-AUTH LOGIN\\r\\n250 8BITMIME\n"
            "if STARTTLS\n"
            "  reply 220 2.0.0 Ready to start TLS\n"
            "  starttls\n"
            "  expect EHLO *\n"
            "  reply 250-localhost\\r\\n250-SIZE 10240000\\r\\n250-AUTH LOGIN\\r\\n250 8BITMIME\n"
            "end\n") +
        kSubmissionRest;
    return text.c_str();
}

Script submissionScript()
{
    return parseBuiltIn(submissionScriptText());
}

Script submissionStartTlsScript()
{
    return parseBuiltIn(submissionStartTlsScriptText());
}

} // namespace fvtest
