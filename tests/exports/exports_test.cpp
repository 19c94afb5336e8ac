// The library exports exactly its public functions, undecorated: the
// dynamic symbol table of libfvmail32.so against the list of the public
// interface, less the functions listed in not_yet_built.txt.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> ReadNames(const std::string &path)
{
    std::set<std::string> names;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            names.insert(line);
    return names;
}

std::set<std::string> DefinedDynamicSymbols(const std::string &library)
{
    std::set<std::string> names;
    std::string command = "nm -D --defined-only " + library;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return names;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name && (type == "T" || type == "D" || type == "B" || type == "R"))
            names.insert(name);
    }
    pclose(pipe);
    return names;
}

TEST(Exports, AreExactlyThePublicFunctionsBuiltSoFar)
{
    std::set<std::string> all = ReadNames(FV_EXPORTS_LIST);
    std::set<std::string> pending = ReadNames(FV_EXPORTS_PENDING);
    ASSERT_FALSE(all.empty());
    for (const std::string &name : pending)
        EXPECT_TRUE(all.count(name)) << name << " is pending but not a public function";

    std::set<std::string> expected;
    for (const std::string &name : all)
        if (!pending.count(name))
            expected.insert(name);

    std::set<std::string> exported = DefinedDynamicSymbols(FV_LIBRARY_FILE);
    for (const std::string &name : exported)
        EXPECT_TRUE(expected.count(name)) << "exported but not public (or listed as pending): " << name;
    for (const std::string &name : expected)
        EXPECT_TRUE(exported.count(name)) << "public but not exported: " << name;
}

} // namespace
