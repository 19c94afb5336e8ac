// A process whose module search finds no trace component (its platform
// library and socket module are copies in a folder without one): an enable
// gives 0 and counts nothing, and a later enable, once the component can be
// found, loads it.
#include "core/client.h"
#include "net/traceapi.h"
#include "trace_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(MissingComponent, AnEnableGivesZeroAndALaterOneTriesAgain)
{
    TempFolder folder;
    const std::string file = (folder / "trace.log").string();
    ASSERT_EQ(1, SmtpInitializeA(nullptr, nullptr));
    INT nResult = SmtpEnableTraceA(file.c_str(), TRACE_INFO);
    if (nResult != 0) {
        SmtpDisableTrace();
        SmtpUninitialize();
        GTEST_SKIP() << "the dynamic loader found the component through a run path (a build without sanitizers)";
    }
    EXPECT_EQ(nullptr, TraceApi.WSAEnableTrace);
    EXPECT_EQ(nullptr, TraceApi.TX_recv);
    EXPECT_EQ(0, SmtpDisableTrace()) << "the failed enable was not counted";

    const std::string path = std::string(std::getenv("LD_LIBRARY_PATH")) + ":" + FV_COMPONENT_DIR;
    setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    EXPECT_EQ(1, SmtpEnableTraceA(file.c_str(), TRACE_INFO));
    EXPECT_NE(nullptr, TraceApi.TX_recv);
    EXPECT_EQ(1, SmtpDisableTrace());
    SmtpUninitialize();
    EXPECT_EQ(2u, ReadTrace(file, nullptr).size());
}

} // namespace
