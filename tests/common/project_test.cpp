// Project identities from the working directory and git.
#include "common/wyxery/project.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/test_home.hpp"
#include "platform/process.hpp"
#include "support/fatal_error.hpp"
#include "support/text.hpp"

namespace vqs {
namespace {

namespace fs = std::filesystem;
using Identities = std::vector<std::string>;

using test::ScopedCurrentPath;

// Climbs from the directory to the root and accepts a ".git" of either kind, file or directory.
// Tests use it to skip when a repository around the temporary directory would change the result.
bool has_git_above(fs::path dir) {
    while (true) {
        std::error_code ec;
        if (fs::exists(dir / ".git", ec)) return true;
        fs::path parent = dir.parent_path();
        // The parent of a root is the root itself, and a relative path runs out to an empty one;
        // without both checks the loop would not end.
        if (parent.empty() || parent == dir) return false;
        dir = parent;
    }
}

bool git_available() {
    const auto run = platform::run_captured("git", {"--version"});
    // A git that could not be started gives no result and counts as absent, just like one that
    // fails.
    return run && run->exit_code == 0;
}

bool git(const fs::path& dir, std::vector<std::string> args) {
    // With -C git works in the given directory while the test's own working directory stays as it
    // is: {"init", "-q"} runs as git -C <dir> init -q.
    args.insert(args.begin(), {"-C", path_to_utf8(dir)});
    const auto run = platform::run_captured("git", args);
    return run && run->exit_code == 0;
}

// The cases fix the steps: trim white space, take what follows the last slash or colon, drop one
// ".git" in exactly that case, and give none for an empty rest or invalid UTF-8. "host:widget.git"
// gives "widget", "app.git.git" gives "app.git", and the backslash path is cut only at its colon.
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
        // Each block restores the working directory at its end, so every check starts from a
        // directory it chose itself.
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
        // The order matters: the folder name comes first and the name from the remote second.
        EXPECT_EQ(project_identities(), (Identities{"app", "widget"}));
    }
    {
        ScopedCurrentPath cwd(app / "sub" / "dir");
        // From a nested directory the identity is still the repository's top folder, not "dir".
        EXPECT_EQ(project_identities(), (Identities{"app", "widget"}));
    }
    // The trailing slash leaves no repository name, so the folder name has to stand alone.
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
    // Destroyed before the fixture's directories, so the process has left the temporary directory
    // by the time it is removed; some systems refuse to delete a current directory.
    ScopedCurrentPath cwd(tree / "nested");
    EXPECT_EQ(project_identities(), (Identities{"tree"}));
}

TEST_F(ProjectIdentitiesTest, OutsideARepositoryTheFolderNameIsTheIdentity) {
    // A repository further up would supply its own folder name in place of "scratch".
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
    // A root path has no last component to use as a name, so the result is an empty list, not a
    // list with an empty name.
    EXPECT_EQ(project_identities(), Identities{});
}

}  // namespace
}  // namespace vqs
