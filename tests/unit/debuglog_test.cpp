#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "../support/testutil.h"
#include "common/strings.h"
#include "log/debuglog.h"

using namespace nimbra;

TEST(DebugLog, StampFormat) {
    EXPECT_EQ(dbgLogStamp(9, 5, 3, 42), "09:05:03.042");
    EXPECT_EQ(dbgLogStamp(23, 59, 59, 999), "23:59:59.999");
}

// dbgLogPath is fixed per process by its first use, which any earlier test
// may have made: the checks run in a fresh copy of this test program.
TEST(DebugLog, AppendsLinesAndNeverCreatesFolder) {
    if (!std::getenv("NIMBRA_DEBUGLOG_CHILD")) {
        std::string cmd = "NIMBRA_DEBUGLOG_CHILD=1 /proc/" + std::to_string(::getpid()) +
                          "/exe --gtest_filter=DebugLog.AppendsLinesAndNeverCreatesFolder >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "the checks failed in the child; run it with NIMBRA_DEBUGLOG_CHILD=1";
        return;
    }
    static test::TempHome home;  // keeps the path valid for the whole process
    dbgLog("[cloud] dropped {}", 1);  // the folder does not exist: silently lost
    EXPECT_FALSE(fs::exists(dbgLogPath()));
    fs::create_directories(dbgLogPath().parent_path());
    dbgLog("[import] 读取 {} 行 {}", 3, quote("a\"b"));
    auto text = readFile(dbgLogPath());
    ASSERT_TRUE(text.ok());
    ASSERT_EQ(text->size(), 14 + std::string("[import] 读取 3 行 \"a\\\"b\"\n").size());
    EXPECT_EQ((*text)[2], ':');
    EXPECT_EQ(text->substr(12, 2), "  ");
    EXPECT_EQ(text->substr(14), "[import] 读取 3 行 \"a\\\"b\"\n");
}
