// The small shared rules of support/: asking whether a path exists without an
// exception, and the pace of polling for what cannot be waited on.
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "harness/test_home.hpp"
#include "support/backoff.hpp"
#include "support/exists.hpp"

namespace vqs {
namespace {

using namespace std::chrono_literals;

TEST(ExistsQuietlyTest, TellsFilesAndDirectoriesFromNothingWithoutThrowing) {
    test::TempDir dir;
    test::write_text(dir.path() / "file", "x");
    EXPECT_TRUE(exists_quietly(dir.path()));
    EXPECT_TRUE(exists_quietly(dir.path() / "file"));
    EXPECT_FALSE(exists_quietly(dir.path() / "missing"));
    // Below a regular file the system answers with an error, not "no such file".
    EXPECT_FALSE(exists_quietly(dir.path() / "file" / "below"));
    EXPECT_FALSE(exists_quietly(std::filesystem::path()));
}

TEST(BackoffTest, APassedDeadlineEndsAtOnce) {
    Backoff backoff(std::chrono::steady_clock::now() - 1ms);
    EXPECT_FALSE(backoff.pause());
}

TEST(BackoffTest, PausesUntilTheDeadlineThenStops) {
    const auto deadline = std::chrono::steady_clock::now() + 60ms;
    Backoff backoff(deadline);
    int pauses = 0;
    while (backoff.pause()) ++pauses;
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    // 1, 2, 4, 8, 16 ms and the rest cut at the deadline: several looks, not one long sleep.
    EXPECT_GE(pauses, 5);
    EXPECT_FALSE(backoff.pause());
}

}  // namespace
}  // namespace vqs
