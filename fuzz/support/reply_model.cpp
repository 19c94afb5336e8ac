// reply_model.cpp - the reading rules of a reply's text, byte by byte.
#include "reply_model.h"

#include "include/fvmail32.h"

namespace fuzzsupport {

namespace {

bool IsDigit(std::uint8_t b)
{
    return b >= '0' && b <= '9';
}

bool IsBlank(std::uint8_t b)
{
    return b == ' ' || b == '\t' || b == '\v' || b == '\f';
}

} // namespace

FOLDEDREPLY FoldModel(int nCode, bool bMultiLine, const std::uint8_t *lpData, std::size_t cbData, bool bUncut)
{
    constexpr int kRoom = 4096;
    FOLDEDREPLY reply;
    int nRoom = kRoom;
    auto append = [&](char ch) {
        if (nRoom > 1) {
            reply.text += ch;
            if (!bUncut)
                --nRoom;
        }
    };
    int nBlanks = 1;
    bool bLineStart = false;
    std::string held;
    std::size_t i = 0;
    for (; i < cbData; ++i) {
        std::uint8_t b = lpData[i];
        if (b == '\r')
            continue;
        if (b == '\n') {
            ++reply.nLines;
            append(' ');
            if (!bMultiLine) {
                reply.bComplete = true;
                ++i;
                break;
            }
            bLineStart = true;
            held.clear();
            continue;
        }
        if (bLineStart) {
            if (IsDigit(b) && held.size() < 3) {
                held += static_cast<char>(b);
                continue;
            }
            int nHeld = held.size() == 3 ? (held[0] - '0') * 100 + (held[1] - '0') * 10 + (held[2] - '0') : -1;
            if (b == ' ' && nHeld == nCode)
                bMultiLine = false;
            else if (b == '-' && nHeld > 0)
                b = ' ';
            else
                for (char ch : held)
                    append(ch);
            held.clear();
        }
        if (nRoom > 1) {
            if (IsBlank(b)) {
                b = ' ';
                ++nBlanks;
            } else {
                nBlanks = 0;
            }
            if (nBlanks < 2)
                append(static_cast<char>(b));
        }
        bLineStart = false;
    }
    reply.cbUsed = i;
    return reply;
}

int ReplyCodeErrorModel(int nCode)
{
    static const struct {
        int nCode;
        int nError;
    } kTable[] = {
        {421, ERROR_SMTP_UNAVAILABLE},  {450, ERROR_SMTP_MAILBOX},    {451, ERROR_SMTP_ABORTED},
        {452, ERROR_SMTP_STORAGE},      {500, ERROR_SMTP_COMMAND},    {501, ERROR_SMTP_COMMAND},
        {502, ERROR_SMTP_COMMAND},      {503, ERROR_SMTP_SEQUENCE},   {504, ERROR_SMTP_COMMAND},
        {505, ERROR_SMTP_AUTHREQUIRED}, {535, ERROR_SMTP_AUTHFAILED}, {550, ERROR_SMTP_MAILBOX},
        {551, ERROR_SMTP_NORELAY},      {552, ERROR_SMTP_STORAGE},    {553, ERROR_SMTP_MAILBOX},
        {554, ERROR_SMTP_FAILED},       {572, ERROR_SMTP_NORELAY},
    };
    for (const auto &row : kTable)
        if (row.nCode == nCode)
            return row.nError;
    return nCode >= 100 && nCode <= 399 ? 0 : ERROR_SMTP_UNEXPECTED;
}

} // namespace fuzzsupport
