// Project identities, the history merge into info.json, and time stamps.
#include "common/wyxery/project.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/now.hpp"
#include "common/wyxery/home.hpp"
#include "harness/test_home.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "support/fatal_error.hpp"
#include "support/text.hpp"

namespace vqs {
namespace {

namespace fs = std::filesystem;
using Identities = std::vector<std::string>;

using test::ScopedCurrentPath;

bool has_git_above(fs::path dir) {
    while (true) {
        std::error_code ec;
        if (fs::exists(dir / ".git", ec)) return true;
        fs::path parent = dir.parent_path();
        if (parent.empty() || parent == dir) return false;
        dir = parent;
    }
}

bool git_available() {
    const auto run = platform::run_captured("git", {"--version"});
    return run && run->exit_code == 0;
}

bool git(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", path_to_utf8(dir)});
    const auto run = platform::run_captured("git", args);
    return run && run->exit_code == 0;
}

TEST(RemoteRepositoryNameTest, DerivesTheNameFromGitOutput) {
    const struct {
        const char* output;
        std::optional<std::string> expected;
    } cases[] = {
        {"https://example.com/team/app.git\n", "app"},
        {"git@host:team/widget.git\n", "widget"},
        {"host:widget.git", "widget"},
        {"  \thttps://example.com/team/widget\r\n", "widget"},
        {"https://example.com/team/widget/\n", std::nullopt},
        {".git", std::nullopt},
        {"https://example.com/team/.git", std::nullopt},
        {"Widget.GIT", "Widget.GIT"},
        {"app.git.git", "app.git"},
        {"C:\\repos\\app.git", "\\repos\\app"},
        {"plain", "plain"},
        {"", std::nullopt},
        {" \n\t", std::nullopt},
        {"https://example.com/team/app\xFF.git", std::nullopt},
        {"https://example.com/t/caf\xC3\xA9.git\xE2\x80\x83", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remote_repository_name(c.output), c.expected) << c.output;
    }
}

class ProjectIdentitiesTest : public ::testing::Test {
protected:
    test::TestHome home_;  // also gives git a HOME without user configuration
    test::TempDir dir_;
};

TEST_F(ProjectIdentitiesTest, RepositoryFolderAndOriginName) {
    if (!git_available()) GTEST_SKIP() << "git is not installed";
    const fs::path app = dir_.path() / "app";
    fs::create_directories(app / "sub" / "dir");
    ASSERT_TRUE(git(app, {"init", "-q"}));

    {
        ScopedCurrentPath cwd(app);
        EXPECT_EQ(project_identities(), (Identities{"app"}));  // no origin remote
    }
    ASSERT_TRUE(git(app, {"remote", "add", "origin", "https://example.com/team/app.git"}));
    {
        ScopedCurrentPath cwd(app);
        EXPECT_EQ(project_identities(), (Identities{"app"}));  // same name only once
    }
    ASSERT_TRUE(git(app, {"remote", "set-url", "origin", "git@example.com:team/widget.git"}));
    {
        ScopedCurrentPath cwd(app);
        EXPECT_EQ(project_identities(), (Identities{"app", "widget"}));
    }
    {
        ScopedCurrentPath cwd(app / "sub" / "dir");
        EXPECT_EQ(project_identities(), (Identities{"app", "widget"}));
    }
    ASSERT_TRUE(git(app, {"remote", "set-url", "origin", "https://example.com/team/widget/"}));
    {
        ScopedCurrentPath cwd(app);
        EXPECT_EQ(project_identities(), (Identities{"app"}));
    }
}

TEST_F(ProjectIdentitiesTest, GitFileCountsAsARepository) {
    // A linked worktree has a ".git" file; this one points nowhere, so git
    // fails and only the folder name remains.
    const fs::path tree = dir_.path() / "tree";
    fs::create_directories(tree / "nested");
    test::write_text(tree / ".git", "gitdir: /nowhere/at/all\n");
    ScopedCurrentPath cwd(tree / "nested");
    EXPECT_EQ(project_identities(), (Identities{"tree"}));
}

TEST_F(ProjectIdentitiesTest, OutsideARepositoryTheFolderNameIsTheIdentity) {
    if (has_git_above(dir_.path()))
        GTEST_SKIP() << "the temporary directory is inside a repository";
    const fs::path scratch = dir_.path() / "scratch";
    fs::create_directories(scratch);
    ScopedCurrentPath cwd(scratch);
    EXPECT_EQ(project_identities(), (Identities{"scratch"}));
}

TEST_F(ProjectIdentitiesTest, AtTheRootThereIsNoIdentity) {
    const fs::path root = dir_.path().root_path();
    if (has_git_above(root)) GTEST_SKIP() << "the root holds a repository";
    ScopedCurrentPath cwd(root);
    EXPECT_EQ(project_identities(), Identities{});
}

class ProjectHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(perch_dir("t1"));
        info_ = info_json_path("t1");
    }

    test::TestHome home_;
    fs::path info_;
};

TEST_F(ProjectHistoryTest, MergesUnseenIdentities) {
    const struct {
        const char* name;
        const char* before;
        Identities identities;
        const char* after;
    } cases[] = {
        {"appended as the last member",
         R"({"wyx_id":"t1","pid":1})",
         {"app", "widget"},
         R"({"wyx_id":"t1","pid":1,"project_history":["app","widget"]})"},
        {"replaced in place, non-strings kept",
         R"({"a":1,"project_history":["app",5],"z":2.5})",
         {"app", "widget"},
         R"({"a":1,"project_history":["app",5,"widget"],"z":2.5})"},
        {"non-array history starts afresh",
         R"({"project_history":"app","b":null})",
         {"app"},
         R"({"project_history":["app"],"b":null})"},
        {"duplicates within the identities once",
         R"({})",
         {"x", "x"},
         R"({"project_history":["x"]})"},
        {"spaced input written back compactly",
         "{ \"s\" : \"q\\\"\\u00e9\" ,\n \"n\": [ ] }\n",
         {"a\"b"},
         R"({"s":"q\")"
         "\xC3\xA9"
         R"(","n":[],"project_history":["a\"b"]})"},
    };
    for (const auto& c : cases) {
        test::write_text(info_, c.before);
        record_project_history("t1", c.identities);
        EXPECT_EQ(test::read_text(info_), c.after) << c.name;
    }
}

TEST_F(ProjectHistoryTest, LeavesTheFileAloneWhenNothingIsNewOrItIsUnusable) {
    const struct {
        const char* name;
        std::string before;
        Identities identities;
    } cases[] = {
        {"all identities known",
         "{ \"project_history\": [\"app\", \"widget\"] }",
         {"widget", "app"}},
        {"no identities", "{ \"a\": 1 }", {}},
        {"not JSON", "{\"a\":", {"app"}},
        {"not an object", "[\"app\"]", {"app"}},
        {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", {"app"}},
        {"invalid UTF-8", "{\"a\":\"\xFF\"}", {"app"}},
    };
    for (const auto& c : cases) {
        test::write_text(info_, c.before);
        record_project_history("t1", c.identities);
        EXPECT_EQ(test::read_text(info_), c.before) << c.name;
    }
}

TEST_F(ProjectHistoryTest, SecondMergeOfTheSameIdentitiesDoesNotRewrite) {
    test::write_text(info_, R"({"wyx_id":"t1"})");
    record_project_history("t1", {"app", "widget"});
    // Make a rewrite visible: any rewrite would compact this text again.
    const std::string spaced = "{ \"wyx_id\": \"t1\", \"project_history\": [\"app\", \"widget\"] }";
    test::write_text(info_, spaced);
    record_project_history("t1", {"app", "widget"});
    EXPECT_EQ(test::read_text(info_), spaced);
}

TEST_F(ProjectHistoryTest, MissingRecordIsNotCreated) {
    record_project_history("t1", {"app"});
    EXPECT_FALSE(fs::exists(info_));
}

class TimeStampTest : public ::testing::Test {
protected:
    void TearDown() override { platform::set_utc_offset_override(std::nullopt); }
};

TEST_F(TimeStampTest, ZoneLabelByOffset) {
    const struct {
        int offset;
        const char* label;
    } cases[] = {
        {-8 * 3600, "PST"}, {-7 * 3600, "PDT"}, {3600, "PT"},          {-5 * 3600, "PT"},
        {0, "PT"},          {-28799, "PT"},     {-7 * 3600 - 1, "PT"}, {8 * 3600, "PT"},
    };
    for (const auto& c : cases) EXPECT_EQ(zone_label(c.offset), c.label) << c.offset;
}

TEST_F(TimeStampTest, FormatIsoLocalWritesTheOffset) {
    const struct {
        int offset;
        std::int64_t epoch;
        const char* expected;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {-7 * 3600, 0, "1969-12-31T17:00:00-07:00"},
        {5 * 3600 + 1800, 0, "1970-01-01T05:30:00+05:30"},
        {-8 * 3600, 1773506467, "2026-03-14T08:41:07-08:00"},
        {3600, 951782400, "2000-02-29T01:00:00+01:00"},
    };
    for (const auto& c : cases) {
        platform::set_utc_offset_override(c.offset);
        EXPECT_EQ(format_iso_local(c.epoch), c.expected);
    }
}

TEST_F(TimeStampTest, LocalTimestampIsThePresentLocalTimeWithItsLabel) {
    const struct {
        int offset;
        const char* label;
    } cases[] = {{-7 * 3600, "PDT"}, {-8 * 3600, "PST"}, {3600, "PT"}, {-5 * 3600, "PT"}};
    for (const auto& c : cases) {
        platform::set_utc_offset_override(c.offset);
        // The same moment in the ISO form: date and time differ only in the
        // separator, unless a second boundary passes between the calls.
        const std::string before = format_iso_local(now_secs()).substr(0, 19);
        const std::string stamp = local_timestamp();
        const std::string after = format_iso_local(now_secs()).substr(0, 19);

        ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [A-Z]+)")))
            << stamp;
        EXPECT_EQ(stamp.substr(20), c.label);
        std::string as_iso = stamp.substr(0, 19);
        as_iso[10] = 'T';
        EXPECT_TRUE(as_iso == before || as_iso == after) << stamp << " vs " << before;
    }
}

}  // namespace
}  // namespace vqs
