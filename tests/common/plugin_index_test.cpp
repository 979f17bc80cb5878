// Plugin index lookup: which home is read, which index shapes give an
// installed listener, and when the installed listener counts as our own file.
#include "common/registry/plugin_index.hpp"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "harness/test_home.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "support/text.hpp"

namespace vqs {
namespace {

namespace fs = std::filesystem;

// A JSON string literal for `text` (paths on Windows hold backslashes).
std::string json_string(std::string_view text) {
    // Escapes only the quote and the backslash, so C:\a becomes "C:\\a" inside the quotes. Control
    // characters pass through unchanged, so the text must hold none if the result is to be valid
    // JSON.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The argument is pasted in as raw JSON and is not checked, which lets a test put a value of the
// wrong shape where the array belongs. The empty "other@x" entry comes first, so a lookup that
// took the first plugin instead of the named one would find nothing.
std::string index_with(std::string_view installations) {
    return std::string(R"({"version": 2, "plugins": {"other@x": [], "vqs@tarnix": )") +
           std::string(installations) + "}}";
}

// The path goes in as escaped UTF-8; without the escaping, Windows backslashes would make the
// index invalid JSON and the lookup would fail for the wrong reason.
std::string installation(const fs::path& dir) {
    return R"({"scope": "user", "installPath": )" + json_string(path_to_utf8(dir)) + "}";
}

// Takes the home explicitly, so a test can place an index in a home other than the one the
// environment names. A second call with the same home replaces the index.
void write_index(const fs::path& home, std::string_view text) {
    const auto dir = home / ".claude" / "plugins";
    fs::create_directories(dir);
    test::write_text(dir / "installed_plugins.json", text);
}

// A directory holding a listener executable (any file of that name).
fs::path make_install(const fs::path& root, std::string_view name) {
    // The name is taken as UTF-8, and the returned directory is what belongs in installPath; the
    // listener's own file name is added by the lookup.
    const auto dir = root / path_from_utf8(name);
    fs::create_directories(dir);
    test::write_text(dir / listener_executable_name(), "not really a program");
    return dir;
}

class PluginIndexTest : public ::testing::Test {
protected:
    // Made anew for each test, so no index or install directory carries over. Tests that set no
    // variable themselves rely on it to make home_.root() the home that the lookup reads.
    test::TestHome home_;
};

TEST_F(PluginIndexTest, FindsTheFirstInstallationsListener) {
    const auto dir = make_install(home_.root(), "install");
    write_index(home_.root(), index_with("[" + installation(dir) + "]"));
    const auto found = find_installed_listener();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, dir / listener_executable_name());
}

TEST_F(PluginIndexTest, UserProfileWithoutIndexHidesTheIndexInHome) {
    const auto other = home_.root() / "profile";
    fs::create_directories(other);
    const auto dir = make_install(home_.root(), "install");
    write_index(home_.root(), index_with("[" + installation(dir) + "]"));
    // The index in home_.root() is valid, so an empty result shows that the lookup stops at
    // USERPROFILE and does not fall back when no index is there.
    test::ScopedEnv profile("USERPROFILE", path_to_utf8(other));
    EXPECT_FALSE(find_installed_listener().has_value());
}

TEST_F(PluginIndexTest, HomeIsUsedWhenUserProfileIsUnset) {
    const auto home_dir = home_.root() / "home";
    const auto dir = make_install(home_.root(), "install");
    write_index(home_dir, index_with("[" + installation(dir) + "]"));
    // std::nullopt removes the variable instead of setting it to an empty text. Both guards last
    // until the end of the test, so they cover the lookup below.
    test::ScopedEnv profile("USERPROFILE", std::nullopt);
    test::ScopedEnv home("HOME", path_to_utf8(home_dir));
    const auto found = find_installed_listener();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, dir / listener_executable_name());
}

TEST_F(PluginIndexTest, HomeIsUsedWhenUserProfileIsNotUnicode) {
    const auto home_dir = home_.root() / "home";
    const auto dir = make_install(home_.root(), "install");
    write_index(home_dir, index_with("[" + installation(dir) + "]"));
    // The bytes FF and FE never occur in UTF-8, so this value cannot be read as text.
    test::ScopedEnv profile("USERPROFILE", std::string("\xFF\xFE"));
    // If a value comes back after all, the system has converted the bytes, and the case under test
    // cannot be set up.
    if (platform::get_env("USERPROFILE").has_value()) {
        GTEST_SKIP() << "this system stores variables as text; no invalid value to set";
    }
    test::ScopedEnv home("HOME", path_to_utf8(home_dir));
    EXPECT_TRUE(find_installed_listener().has_value());
}

TEST_F(PluginIndexTest, NoHomeVariableMeansNoIndex) {
    const auto dir = make_install(home_.root(), "install");
    write_index(home_.root(), index_with("[" + installation(dir) + "]"));
    // A usable index and listener still exist under home_.root(), so only the missing variables
    // can explain the empty result.
    test::ScopedEnv profile("USERPROFILE", std::nullopt);
    test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_FALSE(find_installed_listener().has_value());
}

TEST_F(PluginIndexTest, IndexShapesThatGiveNone) {
    const auto good = make_install(home_.root(), "good");
    const auto missing = home_.root() / "missing";  // no listener inside
    // A findable installation, placed in many of the cases on purpose: a lookup that skipped the
    // bad part and read on would reach it and fail the test.
    const std::string good_entry = installation(good);
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty array", index_with("[]")},
        {"object instead of array", index_with("{\"0\": " + good_entry + "}")},
        {"first element without installPath",
         index_with(R"([{"scope": "user"}, )" + good_entry + "]")},
        {"installPath not a string", index_with(R"([{"installPath": 7}])")},
        {"first element not an object", index_with("[" + json_string(path_to_utf8(good)) + "]")},
        {"first installation's listener missing",
         index_with("[" + installation(missing) + ", " + good_entry + "]")},
        {"no vqs@tarnix", R"({"plugins": {"other@x": [)" + good_entry + "]}}"},
        {"plugins not an object", R"({"plugins": [)" + good_entry + "]}"},
        {"top level not an object", "[" + index_with("[" + good_entry + "]") + "]"},
        {"trailing text", index_with("[" + good_entry + "]") + " x"},
        {"second value", index_with("[" + good_entry + "]") + " {}"},
        {"syntax error", index_with("[" + good_entry + "]").substr(1)},
        {"not UTF-8", index_with("[" + good_entry + "]") + "\n\xFF"},
        {"byte-order mark", "\xEF\xBB\xBF" + index_with("[" + good_entry + "]")},
        {"NUL after the JSON text", index_with("[" + good_entry + "]") + std::string(1, '\0')},
        {"NUL and text after the JSON text",
         index_with("[" + good_entry + "]") + std::string(1, '\0') + "x"},
        {"installPath holding a NUL",
         index_with(R"([{"installPath": )" +
                    json_string(path_to_utf8(good))
                        .insert(json_string(path_to_utf8(good)).size() - 1, "\\u0000x") +
                    "}]")},
        {"empty file", ""},
    };
    // The cases share one index file, each replacing the one before. The name is printed on
    // failure because the index text alone would not tell which rule was broken.
    for (const auto& c : cases) {
        write_index(home_.root(), c.text);
        EXPECT_FALSE(find_installed_listener().has_value()) << c.name;
    }
    // The same index with only whitespace after it is accepted.
    write_index(home_.root(), index_with("[" + good_entry + "]") + " \t\r\n");
    // This also proves that the good entry can be found in this setup, so the refusals above come
    // from the shape of each index and not from a missing listener.
    EXPECT_TRUE(find_installed_listener().has_value());
}

TEST_F(PluginIndexTest, MissingIndexGivesNone) {
    EXPECT_FALSE(find_installed_listener().has_value());
    EXPECT_FALSE(handoff_available().has_value());
}

TEST_F(PluginIndexTest, DifferentInstalledFileIsAvailable) {
    const auto dir = make_install(home_.root(), "newer");
    write_index(home_.root(), index_with("[" + installation(dir) + "]"));
    // The installed file is a small text file, not the running test program, so it counts as
    // another listener.
    const auto available = handoff_available();
    ASSERT_TRUE(available.has_value());
    EXPECT_EQ(*available, dir / listener_executable_name());
}

TEST_F(PluginIndexTest, RunningExecutableThroughALinkIsNotAvailable) {
    const auto self = test::self_executable();
    ASSERT_FALSE(self.empty());
    const auto dir = home_.root() / "linked";
    fs::create_directories(dir);
    std::error_code ec;
    // The error_code form lets a system that refuses symbolic links skip the test; the throwing
    // form would fail it.
    fs::create_symlink(self, dir / listener_executable_name(), ec);
    if (ec) GTEST_SKIP() << "cannot create a symbolic link here: " << ec.message();
    // Written through "sub/.." as well, so the paths differ as text.
    fs::create_directories(dir / "sub");
    // "sub" has to exist, because a system that walks the path step by step cannot resolve
    // "sub/.." through a missing directory.
    write_index(home_.root(), index_with("[" + installation(dir / "sub" / "..") + "]"));
    // The lookup itself must succeed, or the empty result on the next line would prove nothing
    // about the comparison with the running program.
    ASSERT_TRUE(find_installed_listener().has_value());
    EXPECT_FALSE(handoff_available().has_value());
}

// Prints what handoff_available() gives in this process: "none" or the path.
VQS_CHILD_MODE(print_handoff) {
    const auto available = handoff_available();
    // No newline is written, because the parent compares the whole output file with the expected
    // text.
    std::cout << (available ? path_to_utf8(*available) : std::string("none")) << std::flush;
    return 0;
}

// The running program is the installed listener, but the index names it
// otherwise: through a hard link, in another letter case, with a lower-case
// drive letter. None of these may look like a newer listener.
TEST_F(PluginIndexTest, RunningExecutableNamedOtherwiseIsNotAvailable) {
    const auto dir = home_.root() / "Install";
    fs::create_directories(dir);
    const auto exe = dir / listener_executable_name();
    // The comparison is with the program that is running, so the test needs a process started from
    // the install directory. A copy of the test program serves, since it also contains the
    // print_handoff child mode.
    fs::copy_file(test::self_executable(), exe);

    struct Case {
        std::string name;
        fs::path install_path;
        std::string expected;
    };
    std::vector<Case> cases = {{"the same path", dir, "none"}};
    const auto linked = home_.root() / "linked";
    fs::create_directories(linked);
    std::error_code ec;
    fs::create_hard_link(exe, linked / listener_executable_name(), ec);
    // Where hard links are not supported this case is left out and the others still run.
    if (!ec) cases.push_back({"a hard link", linked, "none"});
    // Where the file system ignores letter case, so must the comparison.
    if (fs::exists(home_.root() / "INSTALL" / listener_executable_name(), ec)) {
        cases.push_back({"another letter case", home_.root() / "INSTALL", "none"});
        std::string text = path_to_utf8(dir);
        // Applies only to paths such as C:\x, which becomes c:\x. A path that starts with a slash
        // has no drive letter and adds no case.
        if (text.size() > 1 && text[1] == ':' && text[0] >= 'A' && text[0] <= 'Z') {
            text[0] = static_cast<char>(text[0] - 'A' + 'a');
            cases.push_back({"a lower-case drive letter", path_from_utf8(text), "none"});
        }
    }
    // And a different file still is one.
    const auto other = make_install(home_.root(), "other");
    // Guards against a comparison that calls everything the same file: here the child must print
    // the path.
    cases.push_back({"another file", other, path_to_utf8(other / listener_executable_name())});

    for (const auto& c : cases) {
        write_index(home_.root(), index_with("[" + installation(c.install_path) + "]"));
        platform::ChildOptions options;
        options.stdout_file = home_.root() / "handoff.txt";
        // The child runs exe itself whatever path the index gives, so only the spelling in the
        // index changes between cases.
        auto child = platform::ChildProcess::start(exe, {"--vqs-child", "print_handoff"}, options);
        ASSERT_OK(child);
        // The output is read only after the child has ended, when it is complete; the limit keeps
        // a hung child from blocking the test run.
        EXPECT_EQ(child->wait_for(std::chrono::seconds(30)), 0) << c.name;
        EXPECT_EQ(test::read_text(home_.root() / "handoff.txt"), c.expected) << c.name;
    }
}

TEST_F(PluginIndexTest, TheCacheReadsTheIndexAgainOnlyWhenItChanged) {
    // "first" and "other" have the same number of letters, so the two index texts have the same
    // length. With names of different length the unchanged-file step below would no longer test
    // what it says.
    const auto first = make_install(home_.root(), "first");
    const auto other = make_install(home_.root(), "other");
    const auto index = home_.root() / ".claude" / "plugins" / "installed_plugins.json";
    write_index(home_.root(), index_with("[" + installation(first) + "]"));
    // Whole seconds, so that setting the time back is exact on every file system.
    const auto written = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(index));
    fs::last_write_time(index, written);
    PluginIndexCache cache;
    EXPECT_EQ(handoff_available(cache), first / listener_executable_name());

    // Same length and same last-write time: the cache answers without reading.
    write_index(home_.root(), index_with("[" + installation(other) + "]"));
    fs::last_write_time(index, written);
    EXPECT_EQ(handoff_available(cache), first / listener_executable_name());

    // A new last-write time: read again.
    fs::last_write_time(index, written + std::chrono::seconds(5));
    // The text has named the other install since the previous step; only the time has moved, so
    // the time alone must cause the new reading.
    EXPECT_EQ(handoff_available(cache), other / listener_executable_name());

    // The executable's existence is checked on every call.
    fs::remove(other / listener_executable_name());
    // The index is unchanged here, so an answer kept whole from the last call would still name the
    // removed file.
    EXPECT_FALSE(handoff_available(cache).has_value());

    // A removed index is noticed at once.
    make_install(home_.root(), "other");
    // The listener is back and the index untouched, so the empty result after the next removal can
    // only come from the missing index.
    EXPECT_TRUE(handoff_available(cache).has_value());
    fs::remove(index);
    EXPECT_FALSE(handoff_available(cache).has_value());
}

TEST(SameFileTest, ComparesWrittenFormsAndResolvedFiles) {
    test::TempDir dir;
    const auto a = dir.path() / "a";
    const auto b = dir.path() / "b";
    test::write_text(a, "a");
    test::write_text(b, "b");
    // Needed for the "sub/.." paths below, which cannot be resolved unless the directory exists.
    fs::create_directories(dir.path() / "sub");
    EXPECT_TRUE(same_file(a, a));
    // The two paths differ as text, so this answer has to come from resolving them.
    EXPECT_TRUE(same_file(a, dir.path() / "sub" / ".." / "a"));
    EXPECT_FALSE(same_file(a, b));
    // Equal paths are the same file even when nothing exists there.
    EXPECT_TRUE(same_file(dir.path() / "gone", dir.path() / "gone"));
    // Otherwise a path that cannot be resolved is never the same file.
    EXPECT_FALSE(same_file(dir.path() / "gone", dir.path() / "sub" / ".." / "gone"));
    EXPECT_FALSE(same_file(a, dir.path() / "gone"));
    // Two names of one file are the same file.
    std::error_code ec;
    fs::create_hard_link(a, dir.path() / "also-a", ec);
    if (!ec) {
        // Both names are plain paths with nothing to resolve, so comparing resolved paths would
        // not be enough; the file's identity has to be compared.
        EXPECT_TRUE(same_file(a, dir.path() / "also-a"));
    }
}

}  // namespace
}  // namespace vqs
