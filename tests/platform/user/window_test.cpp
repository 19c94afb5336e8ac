/* window_test.cpp - window classes and windows: registration rules,
 * DestroyWindow's WM_DESTROY and WM_NCDESTROY and what it clears, handles
 * that are never valid again, the window longs, and the owning thread. */
#include "user_support.h"

#include <set>

using namespace fvtest;

namespace {

// WindowLongs compares GWLP_WNDPROC with this function's address, so ClassNamed has to install
// this very procedure.
LRESULT CALLBACK PlainProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

// Fields not set here stay zero from the value initialization. The structure keeps only the name
// pointer, so the text must outlive the registration call; extra counts bytes per window, not
// slots.
WNDCLASSA ClassNamed(const char *name, INT extra = 0)
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = PlainProc;
    wc.lpszClassName = name;
    wc.cbWndExtra = extra;
    return wc;
}

} // namespace

using Windows = UserTest;

TEST_F(Windows, ClassRegistrationRules)
{
    WNDCLASSA wc = ClassNamed("FvTestClassRules");
    ATOM atom = RegisterClassA(&wc);
    ASSERT_NE(atom, 0);
    WNDCLASSA sameName = ClassNamed("FVTESTCLASSRULES");
    SetLastError(0);
    EXPECT_EQ(RegisterClassA(&sameName), 0); /* class names ignore case */
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
    WNDCLASSA noProc = ClassNamed("FvTestNoProc");
    // Apart from the null procedure the class is valid and its name unused, so the refusal can
    // only come from the procedure.
    noProc.lpfnWndProc = nullptr;
    EXPECT_EQ(RegisterClassA(&noProc), 0);

    SetLastError(0);
    EXPECT_EQ(CreateWindowExA(0, "FvTestNoSuchClass", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));

    /* By name in another case, or by atom. */
    HWND byName = CreateWindowExA(0, "fvtestclassrules", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    // An atom is 16 bits wide and travels in the name pointer itself, with the upper bits zero;
    // widening it through uintptr_t keeps them so.
    HWND byAtom = CreateWindowA(reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(atom)), "", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, nullptr, nullptr);
    ASSERT_NE(byName, nullptr);
    ASSERT_NE(byAtom, nullptr);
    // Both windows still use the class here, which blocks its removal. Once they are destroyed the
    // same call succeeds, and repeating it reports a class that no longer exists.
    SetLastError(0);
    EXPECT_FALSE(UnregisterClassA("FvTestClassRules", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
    DestroyWindow(byName);
    DestroyWindow(byAtom);
    EXPECT_TRUE(UnregisterClassA("FvTestClassRules", nullptr));
    EXPECT_FALSE(UnregisterClassA("FvTestClassRules", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
}

TEST_F(Windows, DestroySendsDestroyThenNcDestroyAndClearsTheWindow)
{
    WindowLog log, childLog;
    HWND window = MakeWindow(&log, nullptr);
    ASSERT_NE(window, nullptr);
    HWND child = MakeWindow(&childLog, window);
    ASSERT_NE(child, nullptr);
    // A posted message and a timer are left pending on purpose, so the empty queue checked at the
    // end proves that destruction removed them.
    ASSERT_TRUE(PostMessageA(window, WM_USER, 0, 0));
    ASSERT_NE(SetTimer(window, 1, 10, nullptr), 0u);

    /* The window's procedure may be replaced before the end: WM_NCDESTROY
     * goes to whichever procedure is current then. */
    std::vector<UINT> order;
    // Both hooks write to one list to show how the two windows' messages interleave. The child's
    // are shifted by 0x1000: WM_DESTROY (0x02) is stored as 0x1002 and WM_NCDESTROY (0x82) as
    // 0x1082.
    log.react = [&](HWND, UINT uMsg, WPARAM, LPARAM) { order.push_back(uMsg); };
    childLog.react = [&](HWND, UINT uMsg, WPARAM, LPARAM) { order.push_back(uMsg + 0x1000); };

    ASSERT_TRUE(DestroyWindow(window));
    // WM_DESTROY runs from parent to child and WM_NCDESTROY from child to parent, so the parent's
    // last message comes after the child is finished.
    EXPECT_EQ(order, (std::vector<UINT>{WM_DESTROY, WM_DESTROY + 0x1000, WM_NCDESTROY + 0x1000, WM_NCDESTROY}));
    for (const Received &r : log.seen)
        EXPECT_TRUE(r.isWindow) << r.message; /* still a window while it hears of its end */
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(IsWindow(child));

    /* Its posted messages and its timer are gone with it. */
    Sleep(30);
    MSG msg;
    // The 10 ms timer would have been due during the 30 ms sleep, so a surviving timer would show
    // up here as WM_TIMER.
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    SetLastError(0);
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(GetWindowLongPtrA(window, GWLP_USERDATA), 0);
}

TEST_F(Windows, HandlesAreNeverValidAgain)
{
    /* More windows than the table keeps fresh, so that slots are reused. */
    std::set<HWND> seen;
    std::vector<HWND> dead;
    // Each window is destroyed before the next is made, so just one of them lives at a time and a
    // slot can be reused; insert() reports false as soon as a handle value repeats.
    for (int i = 0; i < 600; ++i) {
        HWND window = MakeWindow(nullptr);
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(seen.insert(window).second) << "handle repeated at " << i;
        // HWND_MESSAGE is a reserved parent value, and a real window with that handle could not be
        // told from it.
        EXPECT_NE(window, HWND_MESSAGE);
        ASSERT_TRUE(DestroyWindow(window));
        dead.push_back(window);
    }
    // Checked after the whole run, so that early handles are tested against slots which later
    // windows have taken over.
    for (HWND window : dead)
        EXPECT_FALSE(IsWindow(window));
}

TEST_F(Windows, DestroyOnlyFromTheOwnerThread)
{
    WindowLog log;
    PumpThread pump(&log);
    SetLastError(0);
    // The window belongs to the pump's thread. The refused call must leave it fully alive, which
    // the next checks confirm through IsWindow and its thread id.
    EXPECT_FALSE(DestroyWindow(pump.Window()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(IsWindow(pump.Window()));
    DWORD process = 0;
    EXPECT_EQ(GetWindowThreadProcessId(pump.Window(), &process), pump.ThreadId());
    EXPECT_EQ(process, GetCurrentProcessId());
    pump.Stop();
    // Once the pump has stopped, its window is gone and the lookup yields thread id 0.
    EXPECT_EQ(GetWindowThreadProcessId(pump.Window(), &process), 0u);
}

TEST_F(Windows, WindowLongs)
{
    // Room for two pointer-sized values. With 8-byte LONG_PTR that is 16 bytes: offset 8 is the
    // last valid one, and offset 9 would need bytes 9 to 16, one too many.
    WNDCLASSA wc = ClassNamed("FvTestLongs", 2 * sizeof(LONG_PTR));
    ASSERT_NE(RegisterClassA(&wc), 0);
    HWND window = CreateWindowExA(0, "FvTestLongs", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);

    EXPECT_EQ(GetWindowLongPtrA(window, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&PlainProc));
    EXPECT_EQ(GetWindowLongPtrA(window, GWLP_USERDATA), 0);
    // Each set returns the value it replaces, so the chain 0, 1234, 99 checks both the store and
    // the return.
    EXPECT_EQ(SetWindowLongPtrA(window, GWLP_USERDATA, 1234), 0);
    EXPECT_EQ(SetWindowLongPtrA(window, GWLP_USERDATA, 99), 1234);
    EXPECT_EQ(GetWindowLongPtrA(window, GWLP_USERDATA), 99);

    /* Extra bytes of the class, starting zeroed. */
    EXPECT_EQ(GetWindowLongPtrA(window, sizeof(LONG_PTR)), 0);
    EXPECT_EQ(SetWindowLongPtrA(window, sizeof(LONG_PTR), -5), 0);
    EXPECT_EQ(GetWindowLongPtrA(window, sizeof(LONG_PTR)), -5);
    // Zero is also a legitimate stored value, so the last error is cleared first and then tells a
    // failure from a real 0.
    SetLastError(0);
    EXPECT_EQ(GetWindowLongPtrA(window, sizeof(LONG_PTR) + 1), 0); /* past the end */
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
    SetLastError(0);
    EXPECT_EQ(SetWindowLongPtrA(window, -100, 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));

    /* Another thread may read and change them. */
    LONG_PTR seen = std::async(std::launch::async, [&] { return SetWindowLongPtrA(window, GWLP_USERDATA, 7); }).get();
    // get() has waited for the other thread's change, so the read below cannot race with it and
    // must find 7.
    EXPECT_EQ(seen, 99);
    EXPECT_EQ(GetWindowLongPtrA(window, GWLP_USERDATA), 7);

    DestroyWindow(window);
    SetLastError(0);
    EXPECT_EQ(SetWindowLongPtrA(window, GWLP_USERDATA, 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_TRUE(UnregisterClassA("FvTestLongs", nullptr));
}

TEST_F(Windows, DefaultProcedure)
{
    // These two messages are answered without a window. WM_NCCREATE needs a nonzero answer because
    // zero would abort the creation; an unknown message gets 0.
    EXPECT_EQ(DefWindowProcA(nullptr, WM_NCCREATE, 0, 0), TRUE);
    EXPECT_EQ(DefWindowProcA(nullptr, WM_USER, 1, 2), 0);
    WindowLog log;
    HWND window = MakeWindow(&log);
    ASSERT_NE(window, nullptr);
    // The destruction runs inside this send, so the window is already gone when it returns and its
    // two end messages follow WM_CLOSE in the log.
    EXPECT_EQ(SendMessageA(window, WM_CLOSE, 0, 0), 0); /* the default closes by destroying */
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(log.Messages(), (std::vector<UINT>{WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
    // A null procedure is tolerated and gives 0, here with a window that no longer exists.
    EXPECT_EQ(CallWindowProcA(nullptr, window, WM_USER, 0, 0), 0);
}
