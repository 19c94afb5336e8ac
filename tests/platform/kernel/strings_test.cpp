/* strings_test.cpp - string resources: registration by module handle and
 * LoadStringA/W with the Windows results, cut to the buffer at a character
 * boundary. */
#include <fvplatform.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

const FV_STRING kTexts[] = {
    {27110, "Unable to resolve host name"},
    {2, "a\xC3\xA9"
        "b"}, /* a, e-acute (two bytes), b */
    {3, "a\xF0\x9F\x98\x80"
        "b"}, /* a, U+1F600 (a surrogate pair in UTF-16), b */
    {4, ""},
};
int g_moduleAnchor;

HMODULE TestModule()
{
    return reinterpret_cast<HMODULE>(&g_moduleAnchor);
}

class StringTable : public testing::Test {
protected:
    void SetUp() override { FvRegisterStringTable(TestModule(), kTexts, sizeof kTexts / sizeof kTexts[0]); }
    void TearDown() override { FvUnregisterStringTable(TestModule()); }
};

void ProgramMarker() {}

} // namespace

TEST_F(StringTable, AnsiCopiesAndCutsToTheBuffer)
{
    const struct {
        UINT id;
        INT room;
        const char *expected;
    } cases[] = {
        {27110, 64, "Unable to resolve host name"},
        {27110, 10, "Unable to"},
        {27110, 1, ""},
        {2, 5,
         "a\xC3\xA9"
         "b"},
        {2, 3, "a"}, /* the two bytes of e-acute do not both fit: cut before it */
        {2, 4, "a\xC3\xA9"},
        {4, 8, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " in " << c.room);
        char buffer[64];
        std::fill(std::begin(buffer), std::end(buffer), '#');
        INT copied = LoadStringA(TestModule(), c.id, buffer, c.room);
        EXPECT_EQ(copied, static_cast<INT>(std::string(c.expected).size()));
        EXPECT_STREQ(buffer, c.expected);
    }
}

TEST_F(StringTable, WideConvertsAndCutsAtACharacterBoundary)
{
    const struct {
        UINT id;
        INT room;
        std::u16string expected;
    } cases[] = {
        {27110, 10, u"Unable to"}, {2, 8, u"a\u00E9b"}, {2, 3, u"a\u00E9"},
        {3, 8, u"a\U0001F600b"},   {3, 3, u"a"}, /* the pair needs two units: never split */
        {3, 4, u"a\U0001F600"},    {27110, 1, u""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " in " << c.room);
        WCHAR buffer[64];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        INT copied = LoadStringW(TestModule(), c.id, buffer, c.room);
        EXPECT_EQ(copied, static_cast<INT>(c.expected.size()));
        EXPECT_EQ(std::u16string(buffer), c.expected);
    }
}

TEST_F(StringTable, MissingTextsGiveZeroAndAnEmptyBuffer)
{
    char narrow[8] = "#######";
    WCHAR wide[8] = {u'#', u'#', 0};
    EXPECT_EQ(LoadStringA(TestModule(), 27100, narrow, 8), 0);
    EXPECT_EQ(narrow[0], '\0');
    EXPECT_EQ(LoadStringW(TestModule(), 27100, wide, 8), 0);
    EXPECT_EQ(wide[0], 0);

    /* Without a buffer, or with no room at all, nothing is touched. */
    narrow[0] = '#';
    EXPECT_EQ(LoadStringA(TestModule(), 27110, narrow, 0), 0);
    EXPECT_EQ(narrow[0], '#');
    EXPECT_EQ(LoadStringA(TestModule(), 27110, nullptr, 8), 0);

    /* Another module's handle sees none of these texts. */
    int other;
    EXPECT_EQ(LoadStringA(reinterpret_cast<HMODULE>(&other), 27110, narrow, 8), 0);
}

TEST(StringTables, UnregisterAndNullInstance)
{
    HMODULE program = FvModuleFromAddress(reinterpret_cast<const void *>(&ProgramMarker));
    ASSERT_NE(program, nullptr);
    FvRegisterStringTable(program, kTexts, 1);
    char buffer[16];
    EXPECT_EQ(LoadStringA(nullptr, 27110, buffer, 7), 6); /* NULL: the main program */
    EXPECT_STREQ(buffer, "Unable");
    /* Registering again replaces the table. */
    FvRegisterStringTable(program, kTexts + 1, 1);
    EXPECT_EQ(LoadStringA(program, 27110, buffer, 16), 0);
    EXPECT_EQ(LoadStringA(program, 2, buffer, 16), 4);
    FvUnregisterStringTable(program);
    EXPECT_EQ(LoadStringA(program, 2, buffer, 16), 0);
}
