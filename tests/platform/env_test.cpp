// Environment variables: set, read, remove, list, and values that are not
// valid Unicode.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "harness/test_home.hpp"
#include "platform/env.hpp"
#include "platform/system.hpp"

namespace vqs::platform {
namespace {

// The fixture's guard covers this one variable, so a test that sets another one would leak it into
// the tests that follow.
constexpr const char* k_name = "VQS_ENV_TEST_VARIABLE";

bool is_windows() {
    return os_family() == OsFamily::windows;
}

// GoogleTest builds a new fixture for each test, and the guard's std::nullopt means that each
// starts with the variable unset. The first check of SetThenGetThenUnset and the first call in
// UnsettingAMissingVariableSucceeds depend on that.
class EnvTest : public ::testing::Test {
protected:
    // Restores whatever the variable was after each test.
    test::ScopedEnv guard_{k_name, std::nullopt};
};

TEST_F(EnvTest, SetThenGetThenUnset) {
    EXPECT_FALSE(get_env(k_name).has_value());
    ASSERT_OK(set_env(k_name, "first"));
    EXPECT_EQ(get_env(k_name), "first");
    ASSERT_OK(set_env(k_name, "second"));
    EXPECT_EQ(get_env(k_name), "second");
    ASSERT_OK(unset_env(k_name));
    EXPECT_FALSE(get_env(k_name).has_value());
}

TEST_F(EnvTest, EmptyValueIsPresentAndEmpty) {
    ASSERT_OK(set_env(k_name, ""));
    const auto value = get_env(k_name);
    // An empty value must stay distinct from an absent one; stopping here also keeps the
    // dereference below valid.
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, "");
}

TEST_F(EnvTest, NonAsciiValueRoundTrips) {
    // Holds two-, three- and four-byte sequences. The last one needs a surrogate pair in Windows'
    // UTF-16 environment, so both conversions are exercised.
    const std::string value = "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
    ASSERT_OK(set_env(k_name, value));
    EXPECT_EQ(get_env(k_name), value);
}

TEST_F(EnvTest, UnsettingAMissingVariableSucceeds) {
    EXPECT_OK(unset_env(k_name));
    EXPECT_OK(unset_env(k_name));
}

TEST_F(EnvTest, ValueWithEqualsSignIsKeptWhole) {
    ASSERT_OK(set_env(k_name, "a=b=c"));
    EXPECT_EQ(get_env(k_name), "a=b=c");
}

TEST_F(EnvTest, EnvironmentListsSetVariablesSplitAtFirstEquals) {
    ASSERT_OK(set_env(k_name, "x=y"));
    // The list is held in a local because `found` points into it. It does not follow later
    // changes, hence the second call after the variable is unset.
    const auto all = environment();
    const auto found = std::find_if(all.begin(), all.end(),
                                    [](const auto& entry) { return entry.first == k_name; });
    ASSERT_NE(found, all.end());
    EXPECT_EQ(found->second, "x=y");

    ASSERT_OK(unset_env(k_name));
    const auto after = environment();
    EXPECT_EQ(std::count_if(after.begin(), after.end(),
                            [](const auto& entry) { return entry.first == k_name; }),
              0);
}

TEST_F(EnvTest, InvalidUnicodeValueReadsAsAbsent) {
    // Windows' environment is UTF-16 and set_env takes UTF-8 text, so only a
    // POSIX environment can hold bytes that are not valid UTF-8.
    if (is_windows()) GTEST_SKIP() << "the environment cannot hold invalid UTF-8 here";
    // The literal is split because a hex escape takes as many hex digits as follow: in "\xFFbyte"
    // the `b` would become part of the escape.
    ASSERT_OK(set_env(k_name,
                      "bad\xFF"
                      "byte"));
    // A single read is strict: a value that is not valid UTF-8 counts as absent, although the
    // variable is set.
    EXPECT_FALSE(get_env(k_name).has_value());

    // The listing converts lossily instead of dropping the entry.
    const auto all = environment();
    const auto found = std::find_if(all.begin(), all.end(),
                                    [](const auto& entry) { return entry.first == k_name; });
    ASSERT_NE(found, all.end());
    // EF BF BD is U+FFFD in UTF-8, standing in for the one bad byte; the text on both sides
    // survives.
    EXPECT_EQ(found->second,
              "bad\xEF\xBF\xBD"
              "byte");
}

TEST_F(EnvTest, UnusableNamesAreRejected) {
    // An empty name and one with an equals sign are refused. Entries are split at the first equals
    // sign, so `A=B` with `value` would read back as `A` holding `B=value`.
    EXPECT_FALSE(set_env("", "value").ok());
    EXPECT_FALSE(set_env("A=B", "value").ok());
    EXPECT_FALSE(get_env("").has_value());
}

}  // namespace
}  // namespace vqs::platform
