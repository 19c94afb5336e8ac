// Message sources against the scripted server: a file sent in converted
// blocks of 512 bytes with a progress event after each, names that are not
// files, the clipboard's text up to its terminator, a file whose reading
// fails half way, and the one-call send with its size declaration.
#include "data_fixture.h"
#include "tests/support/wide.h"

#ifndef _WIN32
#include <fvplatform.h>
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

// Makes the further reads of message files fail: over the platform layer by
// its switch; on Windows by the same switch put in the program's import of
// _lread (the library's objects are linked into this program, so their calls
// go through that entry). A lock on the rest of the file would do on Windows
// itself, but Wine checks no byte-range lock on a read.
#ifdef _WIN32
extern "C" UINT(WINAPI *lpImportedLread)(HFILE, LPVOID, UINT) __asm__("__imp___lread@12");
UINT(WINAPI *lpSystemLread)(HFILE, LPVOID, UINT) = nullptr;
UINT WINAPI FailingLread(HFILE, LPVOID, UINT)
{
    SetLastError(ERROR_READ_FAULT);
    return static_cast<UINT>(HFILE_ERROR);
}
void SetImportedLread(UINT(WINAPI *lpReader)(HFILE, LPVOID, UINT))
{
    DWORD dwOld = 0;
    ASSERT_TRUE(VirtualProtect(&lpImportedLread, sizeof lpImportedLread, PAGE_READWRITE, &dwOld));
    lpImportedLread = lpReader;
    VirtualProtect(&lpImportedLread, sizeof lpImportedLread, dwOld, &dwOld);
}
void FailFurtherReads()
{
    if (lpSystemLread == nullptr) {
        lpSystemLread = lpImportedLread;
        SetImportedLread(FailingLread);
    }
}
void AllowReads()
{
    if (lpSystemLread != nullptr) {
        SetImportedLread(lpSystemLread);
        lpSystemLread = nullptr;
    }
}
#else
void FailFurtherReads()
{
    FvSetReadFailure(TRUE);
}
void AllowReads()
{
    FvSetReadFailure(FALSE);
}
#endif

class Sources : public DataTest {
protected:
    void SetUp() override
    {
        DataTest::SetUp();
        // The event handlers append to this list, which is not a member of the fixture, so events
        // of an earlier test would still be in it.
        recordedEvents.clear();
        std::error_code ec;
        // The test's name is part of the path, so tests run side by side in separate processes do
        // not share a folder.
        dir = std::filesystem::temp_directory_path() /
              ("fv-data-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was broken off may have left the folder behind. It has to go first, because
        // create_directories returns false for a folder that exists and the assertion below would
        // fail. A folder that is not there is no error.
        std::filesystem::remove_all(dir, ec);
        ASSERT_TRUE(std::filesystem::create_directories(dir, ec)) << ec.message();
    }

    void TearDown() override
    {
        AllowReads();
        SetClipboard(nullptr, 0);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        DataTest::TearDown();
    }

    std::string MakeFile(const std::filesystem::path &name, const std::string &content)
    {
        std::filesystem::path path = dir / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // Puts cbBlock bytes of lpBytes on the clipboard as its text block
    // (NULL: empties it).
    static void SetClipboard(const char *lpBytes, size_t cbBlock)
    {
        ASSERT_TRUE(OpenClipboard(nullptr));
        EmptyClipboard();
        if (lpBytes != nullptr) {
            // The clipboard takes only movable memory. cbBlock must count the terminator, and it
            // may go beyond it, which some tests use to put bytes behind the text.
            HGLOBAL hBlock = GlobalAlloc(GMEM_MOVEABLE, cbBlock);
            ASSERT_NE(nullptr, hBlock);
            std::memcpy(GlobalLock(hBlock), lpBytes, cbBlock);
            GlobalUnlock(hBlock);
            // Once this succeeds the system owns the block, so it must not be freed here. It has
            // to be filled and unlocked before.
            ASSERT_NE(nullptr, SetClipboardData(CF_TEXT, hBlock));
        }
        CloseClipboard();
    }

    static void RecordProgress(INT hClient)
    {
        // The handler must be registered before the append whose progress is to be seen. It needs
        // no parameter, as it writes to the shared list.
        ASSERT_EQ(0, SmtpRegisterEvent(hClient, SMTP_EVENT_PROGRESS, RecordEvent, 0));
    }

    static std::vector<INT> CopiedAtEachProgress()
    {
        // The values are running totals, not block sizes: 1300 bytes give 512, 1024 and 1300. Each
        // event's kind and error are checked on the way.
        std::vector<INT> copied;
        for (const EventRecord &event : recordedEvents) {
            EXPECT_EQ(static_cast<UINT>(SMTP_EVENT_PROGRESS), event.nEvent);
            EXPECT_EQ(0u, event.dwError);
            copied.push_back(event.nBytesCopied);
        }
        return copied;
    }

    // Text of the given size in lines ended by LF alone, no leading periods.
    static std::string Lines(size_t cbText)
    {
        // The numbered lines make a lost, repeated or swapped block show up in the comparison.
        std::string text;
        for (int n = 0; text.size() < cbText; ++n)
            text += "line " + std::to_string(n) + " of the message text\n";
        text.resize(cbText);
        return text;
    }

    // Builds the text expected on the wire. Every LF gets a CR, even one that already has it, so
    // it is meant for text with bare LFs, as Lines() makes it.
    static std::string WithCrLf(const std::string &text)
    {
        std::string out;
        for (char ch : text) {
            if (ch == '\n')
                out += '\r';
            out += ch;
        }
        return out;
    }

    // What the data phase sends of such a text before the final period
    // line: CR LF line ends, and a CR LF that ends the last line where the
    // text has none of its own.
    static std::string Delivered(const std::string &text)
    {
        return WithCrLf(text) + (text.empty() || text.back() == '\n' ? "" : "\r\n");
    }

    // Set anew by SetUp and removed with all its files by TearDown, so a path from MakeFile is
    // good for one test only.
    std::filesystem::path dir;
};

TEST_F(Sources, AFileGoesInBlocksOf512WithProgressAfterEach)
{
    std::string text = Lines(1300);
    std::string path = MakeFile("message.txt", text);
    ScriptServer server(OneMessage());
    INT hClient = ConnectWithEnvelope(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    RecordProgress(hClient);

    EXPECT_EQ(0, SmtpAppendMessageA(hClient, path.c_str()));
    EXPECT_EQ((std::vector<INT>{512, 1024, 1300}), CopiedAtEachProgress());
    for (const EventRecord &event : recordedEvents)
        EXPECT_EQ(1300u, event.dwSourceSize) << "the size is counted when the file is opened";
    DWORD dwSize = 0;
    EXPECT_EQ(1300, SmtpGetMessageBytesCopied(hClient, &dwSize));
    EXPECT_EQ(1300u, dwSize);
    EXPECT_TRUE(InDataMode(hClient)) << "the message stays open for more";

    EXPECT_EQ(250, SmtpEndMessage(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ(OneMessageWire(Delivered(text)), server.received());
}

// Between blocks the append lets one window message of the thread through,
// so that a long message does not stall the application's window.
int nDispatched = 0;
LRESULT CALLBACK CountingWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // Only this test's own message is counted. All others must go to the default procedure, since
    // creating the window depends on its answers.
    if (uMsg == WM_USER + 5) {
        ++nDispatched;
        return 0;
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

TEST_F(Sources, OneWindowMessageIsDispatchedAfterEachBlock)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = CountingWindowProc;
    wc.lpszClassName = "SourcesCountingWindow";
    RegisterClassA(&wc);
    HWND hWnd = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, hWnd);

    std::string text = Lines(1300);
    std::string path = MakeFile("message.txt", text);
    ScriptServer server(OneMessage());
    INT hClient = ConnectWithEnvelope(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    // The data phase is opened first, so that no reply wait runs the
    // blocking hook (which would dispatch messages of its own).
    ASSERT_EQ(6, SmtpWriteEx(hClient, "X: y\r\n", 6, 1));
    nDispatched = 0;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(PostMessageA(hWnd, WM_USER + 5, 0, 0));

    EXPECT_EQ(0, SmtpAppendMessageA(hClient, path.c_str()));
    EXPECT_EQ(3, nDispatched) << "one message after each of the three blocks";

    EXPECT_EQ(250, SmtpEndMessage(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ(OneMessageWire("X: y\r\n" + Delivered(text)), server.received());
    MSG msg;
    while (PeekMessageA(&msg, hWnd, 0, 0, PM_REMOVE)) {
    }
    DestroyWindow(hWnd);
}

TEST_F(Sources, AWideFileNameIsConverted)
{
    // The file is made under its wide name, which is the same name on both
    // systems (a narrow name is UTF-8 on one, the ANSI code page on the other).
    const std::filesystem::path name(FV_WIDE("nachricht-\u00FC.txt"));
    MakeFile(name, "Subject: hi\n\n.body\n");
    WideString widePath = WidePath(dir / name);
    ScriptServer server(OneMessage());
    INT hClient = ConnectWithEnvelope(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(0, SmtpAppendMessageW(hClient, widePath.c_str()));
    EXPECT_EQ(250, SmtpEndMessage(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ(OneMessageWire("Subject: hi\r\n\r\n..body\r\n"), server.received());
}

TEST_F(Sources, AnEmptyFileWritesNothing)
{
    std::string path = MakeFile("empty.txt", "");
    ScriptServer server(OneMessage());
    INT hClient = ConnectWithEnvelope(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    RecordProgress(hClient);
    EXPECT_EQ(0, SmtpAppendMessageA(hClient, path.c_str()));
    EXPECT_TRUE(recordedEvents.empty());
    EXPECT_FALSE(InDataMode(hClient)) << "DATA is not sent by the append";
    EXPECT_EQ(250, SmtpEndMessage(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ("DATA\r\n.\r\nQUIT\r\n", server.received());
}

TEST_F(Sources, NamesThatAreNotReadableFilesSendNothing)
{
    std::filesystem::create_directory(dir / "folder");
    // A folder exists but is no file and has an error of its own. A missing file and a missing
    // parent folder are not told apart.
    const struct {
        std::string path;
        INT nError;
    } kCases[] = {
        {(dir / "folder").string(), ERROR_SMTP_FILETYPE},
        {(dir / "missing.txt").string(), ERROR_SMTP_FILENAME},
        {(dir / "no-folder" / "message.txt").string(), ERROR_SMTP_FILENAME},
    };
    ScriptServer server(Script().greet("220 hi").quit());
    INT hClient = ConnectWithEnvelope(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    RecordProgress(hClient);
    for (const auto &c : kCases) {
        SmtpSetLastError(0);
        EXPECT_EQ(SMTP_ERROR, SmtpAppendMessageA(hClient, c.path.c_str())) << c.path;
        EXPECT_EQ(c.nError, SmtpGetLastError()) << c.path;
    }
    // The start value 99 shows that the call really writes the 0 and does not just leave the
    // variable alone.
    DWORD dwSize = 99;
    EXPECT_EQ(0, SmtpGetMessageBytesCopied(hClient, &dwSize));
    EXPECT_EQ(0u, dwSize);
    EXPECT_TRUE(recordedEvents.empty());
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    // The names are checked before DATA is sent, so a wrong name leaves the connection and the
    // envelope usable.
    EXPECT_EQ("QUIT\r\n", server.received());
}

// The progress handler makes the file's further reads fail.
void CALLBACK FailReadsOnProgress(INT hClient, UINT nEvent, DWORD dwError, DWORD_PTR dwParam)
{
    RecordEvent(hClient, nEvent, dwError, dwParam);
    FailFurtherReads();
}

TEST_F(Sources, AFileThatCannotBeReadToItsEndIsNotDelivered)
{
    std::string text = Lines(1300);
    std::string path = MakeFile("message.txt", text);
    // The script expects no end of the message and no QUIT after 354, only that the client closes.
    ScriptServer server(Script().greet("220 hi").expect("DATA").reply("354 go").readToClose());
    INT hClient = ConnectWithEnvelope(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_EQ(0, SmtpRegisterEvent(hClient, SMTP_EVENT_PROGRESS, FailReadsOnProgress, 0));

    EXPECT_EQ(SMTP_ERROR, SmtpAppendMessageA(hClient, path.c_str()));
    EXPECT_EQ(ERROR_SMTP_FILENAME, SmtpGetLastError());
    EXPECT_EQ(std::vector<INT>{512}, CopiedAtEachProgress());
    // Inside the data phase there is no command to take a message back. Ending it would deliver a
    // truncated text, so the connection is closed instead.
    EXPECT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient)) << "the opened data phase is abandoned";
    EXPECT_FALSE(InDataMode(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));

    ExpectScriptPlayed(server);
    // The text read so far may or may not have left before the failure
    // (it is gathered into larger sends); nothing after it did, and no
    // message was ended.
    std::string sent = "DATA\r\n" + WithCrLf(text.substr(0, 512));
    // Searching for the received bytes at position 0 of the expected ones asks whether they are a
    // beginning of them. Anything from "DATA\r\n" alone up to the whole first block passes. The
    // next check turns the question round, so that DATA itself must have arrived.
    EXPECT_EQ(0u, sent.rfind(server.received(), 0)) << server.received();
    EXPECT_EQ(0u, server.received().rfind("DATA\r\n", 0));
    EXPECT_TRUE(server.messages().empty());
}

TEST_F(Sources, TheClipboardTextEndsAtItsTerminator)
{
    const char kBlock[] = "Hi\nthere\0junk behind the end";
    SetClipboard(kBlock, sizeof(kBlock));
    ScriptServer server(OneMessage());
    INT hClient = ConnectWithEnvelope(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    RecordProgress(hClient);

    EXPECT_EQ(0, SmtpAppendMessageA(hClient, nullptr));
    EXPECT_EQ(0, SmtpAppendMessageA(hClient, "")) << "an empty name takes the clipboard too";
    EXPECT_EQ((std::vector<INT>{8, 16}), CopiedAtEachProgress());
    DWORD dwSize = 0;
    EXPECT_EQ(16, SmtpGetMessageBytesCopied(hClient, &dwSize));
    EXPECT_EQ(16u, dwSize) << "two texts of 8 bytes, terminators not counted";

    EXPECT_EQ(250, SmtpEndMessage(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ(OneMessageWire("Hi\r\nthereHi\r\nthere\r\n"), server.received());
}

TEST_F(Sources, ClipboardTextGoesInBlocksOf512)
{
    std::string text = Lines(1100);
    SetClipboard(text.c_str(), text.size() + 1);
    ScriptServer server(OneMessage());
    INT hClient = ConnectWithEnvelope(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    RecordProgress(hClient);
    EXPECT_EQ(0, SmtpAppendMessageA(hClient, nullptr));
    EXPECT_EQ((std::vector<INT>{512, 1024, 1100}), CopiedAtEachProgress());
    EXPECT_EQ(250, SmtpEndMessage(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ(OneMessageWire(Delivered(text)), server.received());
}

// Whether the client's socket sends small writes at once, as commands need.
// Winsock (and Wine) may answer with a one-byte BOOLEAN and set the length
// to 1, so the value starts at 0 and only the bytes written count.
INT SendsAtOnce(INT hClient)
{
    INT nValue = 0;
    INT cbValue = sizeof(nValue);
    if (sock::getsockopt(SmtpGetSocket(hClient), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<CHAR *>(&nValue),
                         &cbValue) != 0)
        return -1;
    if (cbValue == 1)
        nValue = *reinterpret_cast<const BYTE *>(&nValue);
    return nValue != 0 ? 1 : 0;
}

// Holds one entry for each progress event, taken while the append is still running. It is cleared
// before each case because it outlives the loop.
std::vector<INT> atOnceAtProgress;
void CALLBACK RecordSendsAtOnce(INT hClient, UINT, DWORD, DWORD_PTR)
{
    atOnceAtProgress.push_back(SendsAtOnce(hClient));
}

// A large source lets the socket coalesce its 512-byte blocks, and small
// writes go out at once again before the end-of-data marker; a small source
// leaves the socket alone. Either way the text arrives whole.
TEST_F(Sources, ALargeSourceIsCoalescedAndCommandsGoOutAtOnceAfterwards)
{
    for (size_t cbText : {size_t{1300}, size_t{300000}}) {
        for (bool bClipboard : {false, true}) {
            SCOPED_TRACE(std::to_string(cbText) + (bClipboard ? " bytes from the clipboard" : " bytes from a file"));
            std::string text = Lines(cbText);
            std::string path;
            if (bClipboard)
                SetClipboard(text.c_str(), text.size() + 1);
            else
                path = MakeFile("message.txt", text);
            ScriptServer server(OneMessage());
            INT hClient = ConnectWithEnvelope(server);
            ASSERT_NE(INVALID_CLIENT, hClient);
            atOnceAtProgress.clear();
            ASSERT_EQ(0, SmtpRegisterEvent(hClient, SMTP_EVENT_PROGRESS, RecordSendsAtOnce, 0));

            EXPECT_EQ(0, SmtpAppendMessageA(hClient, bClipboard ? nullptr : path.c_str()));
            ASSERT_EQ((cbText + 511) / 512, atOnceAtProgress.size());
            EXPECT_EQ(cbText < 65536 ? 1 : 0, atOnceAtProgress.front()) << "while the blocks go out";
            EXPECT_EQ(1, SendsAtOnce(hClient)) << "after the append";

            EXPECT_EQ(250, SmtpEndMessage(hClient));
            EXPECT_EQ(0, SmtpDisconnect(hClient));
            ExpectScriptPlayed(server);
            EXPECT_EQ(OneMessageWire(Delivered(text)), server.received());
        }
    }
}

TEST_F(Sources, AClipboardWithoutTextIsAnError)
{
    SetClipboard(nullptr, 0);
    ScriptServer server(Script().greet("220 hi").quit());
    INT hClient = ConnectWithEnvelope(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    // Unlike an empty file, which is appended as nothing, a clipboard without text makes the
    // append fail, and DATA is not sent.
    EXPECT_EQ(SMTP_ERROR, SmtpAppendMessageA(hClient, nullptr));
    EXPECT_EQ(ERROR_SMTP_CLIPBOARD, SmtpGetLastError());
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ("QUIT\r\n", server.received());
}

// The whole transaction to a server that offers SIZE.
Script SizedTransaction(const std::string &mailLine)
{
    // The EHLO is for the test's own SmtpHelloEx call; from RSET on, all but the final QUIT
    // belongs to the one-call send. The MAIL line is matched exactly, so a wrong or missing SIZE
    // breaks the script.
    return Script()
        .greet("220 hi")
        .expect("EHLO *")
        .reply("250-hi\r\n250 SIZE 10000000")
        .expect("RSET")
        .reply("250 ok")
        .expectExact(mailLine)
        .reply("250 sender ok")
        .expect("RCPT TO:<you@example.com>")
        .reply("250 recipient ok")
        .expect("DATA")
        .reply("354 go")
        .data()
        .reply("250 queued as 7")
        .quit();
}

TEST_F(Sources, SendMessageDeclaresTheSizeRoundedUp)
{
    const struct {
        size_t cbFile;
        const char *lpszMail;
    } kCases[] = {
        {0, "MAIL FROM:<me@example.com> SIZE=1024"},
        {1023, "MAIL FROM:<me@example.com> SIZE=1024"},
        {1024, "MAIL FROM:<me@example.com> SIZE=2048"},
        {1500, "MAIL FROM:<me@example.com> SIZE=2048"},
    };
    for (const auto &c : kCases) {
        std::string text = Lines(c.cbFile);
        std::string path = MakeFile("message.txt", text);
        ScriptServer server(SizedTransaction(c.lpszMail));
        INT hClient = Connect(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloExA(hClient, "client.example.com", TRUE));
        EXPECT_EQ(250, SmtpSendMessageA(hClient, "me@example.com", "you@example.com", path.c_str())) << c.cbFile;
        EXPECT_EQ(0, SmtpDisconnect(hClient));
        ExpectScriptPlayed(server);
        EXPECT_EQ(std::vector<std::string>{Delivered(text)}, server.messages()) << c.cbFile;
    }
}

TEST_F(Sources, SendMessageDeclaresTheClipboardTextNotItsBlock)
{
    std::string block = Lines(1000) + std::string(30, '\0');
    SetClipboard(block.data(), block.size());
    ScriptServer server(SizedTransaction("MAIL FROM:<me@example.com> SIZE=1024"));
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_EQ(250, SmtpHelloExA(hClient, "client.example.com", TRUE));
    EXPECT_EQ(250, SmtpSendMessageW(hClient, FV_WIDE("me@example.com"), FV_WIDE("you@example.com"), nullptr));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

TEST_F(Sources, SendMessageWithoutSizeToTwoRecipients)
{
    std::string path = MakeFile("message.txt", "Subject: two\n\nbody\n");
    ScriptServer server(Script()
                            .greet("220 hi")
                            .expect("HELO *")
                            .reply("250 hi")
                            .expect("RSET")
                            .reply("250 ok")
                            .expectExact("MAIL FROM:<me@example.com>")
                            .reply("250 ok")
                            .expect("RCPT TO:<first@example.com>")
                            .reply("550 no such user")
                            .expect("RCPT TO:<second@example.com>")
                            .reply("250 ok")
                            .expect("DATA")
                            .reply("354 go")
                            .data()
                            .reply("250 queued")
                            .quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_EQ(250, SmtpHelloExA(hClient, "client.example.com", FALSE));
    EXPECT_EQ(250, SmtpSendMessageA(hClient, "me@example.com", "first@example.com, second@example.com", path.c_str()));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ(std::vector<std::string>{"Subject: two\r\n\r\nbody\r\n"}, server.messages());
}

TEST_F(Sources, SendMessageFailsBeforeAnyCommandForAMissingFile)
{
    // After the greeting exchange the script allows only QUIT, so a RSET or MAIL sent before the
    // file is looked up would break it.
    ScriptServer server(Script().greet("220 hi").expect("EHLO *").reply("250-hi\r\n250 SIZE").quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_EQ(250, SmtpHelloExA(hClient, "client.example.com", TRUE));
    std::string missing = (dir / "missing.txt").string();
    EXPECT_EQ(SMTP_ERROR, SmtpSendMessageA(hClient, "me@example.com", "you@example.com", missing.c_str()));
    EXPECT_EQ(ERROR_SMTP_FILENAME, SmtpGetLastError());
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

// A text that ends in CR owes its LF: the file's last line is completed
// before the end-of-data marker, whether the file is appended or sent.
TEST_F(Sources, AFileEndingInCRIsCompletedBeforeTheMarker)
{
    std::string path = MakeFile("cr.txt", "Subject: cr\r\rbody\r");
    const std::string kWire = "Subject: cr\r\n\r\nbody\r\n.\r\n";
    {
        ScriptServer server(OneMessage());
        INT hClient = ConnectWithEnvelope(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        EXPECT_EQ(0, SmtpAppendMessageA(hClient, path.c_str()));
        EXPECT_EQ(250, SmtpEndMessage(hClient));
        EXPECT_EQ(0, SmtpDisconnect(hClient));
        ExpectScriptPlayed(server);
        EXPECT_EQ("DATA\r\n" + kWire + "QUIT\r\n", server.received());
    }
    {
        ScriptServer server(SizedTransaction("MAIL FROM:<me@example.com> SIZE=1024"));
        INT hClient = Connect(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloExA(hClient, "client.example.com", TRUE));
        EXPECT_EQ(250, SmtpSendMessageA(hClient, "me@example.com", "you@example.com", path.c_str()));
        EXPECT_EQ(0, SmtpDisconnect(hClient));
        ExpectScriptPlayed(server);
        std::string received = server.received();
        ASSERT_GE(received.size(), kWire.size() + 6);
        EXPECT_EQ(kWire + "QUIT\r\n", received.substr(received.size() - kWire.size() - 6));
    }
}

} // namespace
