// Whole-file reads and writes, replacing renames, last-write times, owner-only
// directories and the cross-thread/cross-process lock file.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/test_home.hpp"
#include "platform/fs.hpp"
#include "platform/peer_owner.hpp"
#include "platform/system.hpp"
#include "support/text.hpp"

namespace vqs::platform {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

bool is_windows() {
    return os_family() == OsFamily::windows;
}

class FsTest : public ::testing::Test {
protected:
    // Only builds a path inside the test's own temporary directory; nothing is created, so a test
    // can also use it for names that must be absent.
    std::filesystem::path file(const char* name) const { return dir_.path() / name; }
    test::TempDir dir_;
};

TEST_F(FsTest, WriteThenReadReturnsTheSameBytes) {
    // The `s` suffix keeps the embedded NUL and all that follows it. CRLF, a lone line feed and a
    // byte that is not valid UTF-8 would show any text translation or conversion on the way.
    const std::string data = "line one\r\nline two\n\0binary\xFF"s;
    ASSERT_OK(write_file(file("data.bin"), data));
    const auto read = read_file(file("data.bin"));
    ASSERT_OK(read);
    EXPECT_EQ(*read, data);
}

TEST_F(FsTest, WriteTruncatesALongerFile) {
    ASSERT_OK(write_file(file("f.txt"), "a much longer first content"));
    ASSERT_OK(write_file(file("f.txt"), "short"));
    // Without truncation the file would read "shorth longer first content". value_or turns a
    // failed read into an ordinary mismatch.
    EXPECT_EQ(read_file(file("f.txt")).value_or(""), "short");
}

TEST_F(FsTest, WriteAndReadAnEmptyFile) {
    ASSERT_OK(write_file(file("empty"), ""));
    const auto read = read_file(file("empty"));
    ASSERT_OK(read);
    EXPECT_EQ(*read, "");
}

TEST_F(FsTest, ReadingAMissingFileIsNotFound) {
    const auto read = read_file(file("missing.txt"));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, ErrorKind::not_found);
}

TEST_F(FsTest, WritingIntoAMissingDirectoryFails) {
    // write_file does not create parent directories; a caller has to make them first, for example
    // with create_private_directories.
    const auto written = write_file(file("no-such-dir") / "f.txt", "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind, ErrorKind::not_found);
}

TEST_F(FsTest, RenameReplaceOverwritesAnExistingTarget) {
    ASSERT_OK(write_file(file("target.json"), "old"));
    ASSERT_OK(write_file(file("target.json.tmp"), "new"));
    // The new content is complete under another name before it takes the target's place. The
    // source name is gone afterwards, so the next replacement has to write its temporary file
    // again.
    ASSERT_OK(rename_replace(file("target.json.tmp"), file("target.json")));
    EXPECT_EQ(read_file(file("target.json")).value_or(""), "new");
    EXPECT_FALSE(std::filesystem::exists(file("target.json.tmp")));
}

TEST_F(FsTest, RenameReplaceOfAMissingSourceFails) {
    const auto renamed = rename_replace(file("absent"), file("target"));
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().kind, ErrorKind::not_found);
}

TEST_F(FsTest, FlushFileSucceedsOnAFileAndFailsOnAMissingOne) {
    ASSERT_OK(write_file(file("flushed"), "data"));
    EXPECT_OK(flush_file(file("flushed")));
    EXPECT_FALSE(flush_file(file("absent")).ok());
}

TEST_F(FsTest, LastWriteTimeIsStableUntilTheFileIsRewritten) {
    // The platform:: qualifier is needed: the std::filesystem::path argument would otherwise bring
    // in the standard library's function of the same name as well. An absent file gives an empty
    // optional.
    EXPECT_FALSE(platform::last_write_time(file("absent")).has_value());

    ASSERT_OK(write_file(file("pulse.json"), "[]"));
    const auto first = platform::last_write_time(file("pulse.json"));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(platform::last_write_time(file("pulse.json")), first);
    (void)read_file(file("pulse.json"));
    // Reading must not count as a change, or a poller that reads the file would keep triggering
    // itself.
    EXPECT_EQ(platform::last_write_time(file("pulse.json")), first);

    // File systems with coarse timestamps need a moment before a rewrite shows.
    EXPECT_TRUE(test::wait_until([&] {
        // The file is rewritten on every attempt. A single rewrite could fall within the same
        // timestamp tick as the first write, and waiting alone would then never show a difference.
        if (!write_file(file("pulse.json"), "[1]").ok()) return false;
        return platform::last_write_time(file("pulse.json")) != first;
    }));
}

TEST_F(FsTest, LastWriteTimeFollowsARenameOverTheFile) {
    ASSERT_OK(write_file(file("pulse.json"), "[]"));
    const auto before = platform::last_write_time(file("pulse.json"));
    ASSERT_TRUE(before.has_value());
    // The renamed file brings its own write time along, so somebody polling the target notices the
    // replacement. Each attempt writes the temporary file again because the rename before it used
    // it up.
    EXPECT_TRUE(test::wait_until([&] {
        if (!write_file(file("pulse.json.tmp"), "[2]").ok()) return false;
        if (!rename_replace(file("pulse.json.tmp"), file("pulse.json")).ok()) return false;
        return platform::last_write_time(file("pulse.json")) != before;
    }));
}

TEST_F(FsTest, CreatePrivateDirectoriesCreatesNestedPaths) {
    const auto nested = dir_.path() / "a" / "b" / "c";
    ASSERT_OK(create_private_directories(nested));
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    // Existing directories are success, again and again.
    EXPECT_OK(create_private_directories(nested));
    EXPECT_OK(create_private_directories(dir_.path() / "a"));
}

// What a name holds, its owner and its mode, read without following a link
// at the name: the facts the home's checks rest on.
TEST_F(FsTest, EntryFactsTellKindOwnerAndModeWithoutFollowingALink) {
    namespace fs = std::filesystem;
    fs::create_directory(file("dir"));
    ASSERT_OK(write_file(file("plain"), "x"));

    // An absent name is a successful answer of kind `missing`, not an error, so callers must look
    // at the kind before they use the other facts.
    const auto missing = entry_facts(file("none"));
    ASSERT_OK(missing);
    EXPECT_EQ(missing->kind, EntryKind::missing);

    const auto dir = entry_facts(file("dir"));
    ASSERT_OK(dir);
    EXPECT_EQ(dir->kind, EntryKind::directory);
    EXPECT_EQ(dir->owner, EntryOwner::self);
    // Both functions must give the same identity for the same directory, so that values from
    // either can be compared.
    EXPECT_EQ(dir->identity, file_identity(file("dir")).value());
    const auto plain = entry_facts(file("plain"));
    ASSERT_OK(plain);
    EXPECT_EQ(plain->kind, EntryKind::other);
    EXPECT_EQ(plain->owner, EntryOwner::self);
    if (is_windows()) return;  // modes and links are POSIX's here

    // Mode 1777, as /tmp usually has: others may write, and the sticky bit is reported separately.
    fs::permissions(file("dir"), fs::perms::all | fs::perms::sticky_bit);
    EXPECT_TRUE(entry_facts(file("dir"))->writable_by_others);
    EXPECT_TRUE(entry_facts(file("dir"))->sticky);
    // Mode 0740: group read alone makes the directory open to others without making it writable by
    // them.
    fs::permissions(file("dir"), fs::perms::owner_all | fs::perms::group_read);
    EXPECT_FALSE(entry_facts(file("dir"))->writable_by_others);
    EXPECT_TRUE(entry_facts(file("dir"))->open_to_others);
    EXPECT_FALSE(entry_facts(file("dir"))->sticky);
    fs::permissions(file("dir"), fs::perms::owner_all);
    EXPECT_FALSE(entry_facts(file("dir"))->open_to_others);
    EXPECT_NE(entry_facts("/")->owner, EntryOwner::other);  // root's (ours, as root)
    // Below a file is nothing, as far as a walk down a path is concerned.
    ASSERT_OK(entry_facts(file("plain") / "below"));
    EXPECT_EQ(entry_facts(file("plain") / "below")->kind, EntryKind::missing);

    // The facts describe the link itself, so its kind is `link` and its identity differs from that
    // of the directory it points to.
    fs::create_directory_symlink(file("dir"), file("link"));
    const auto link = entry_facts(file("link"));
    ASSERT_OK(link);
    EXPECT_EQ(link->kind, EntryKind::link);
    EXPECT_NE(link->identity, dir->identity);
    // A link is never followed where a directory is closed.
    EXPECT_EQ(restrict_to_owner(file("link")).error().kind, ErrorKind::permission_denied);
}

TEST_F(FsTest, CreatePrivateDirectoriesFailsWhenAFileIsInTheWay) {
    ASSERT_OK(write_file(file("plain"), "x"));
    // The file blocks once as a parent and once as the final name. The second check matters
    // because an existing directory counts as success there, and an existing file must not.
    EXPECT_FALSE(create_private_directories(file("plain") / "sub").ok());
    EXPECT_FALSE(create_private_directories(file("plain")).ok());
}

TEST_F(FsTest, CreatedDirectoriesAreOwnerOnlyWherePermissionsExist) {
    const auto nested = dir_.path() / "private" / "inner";
    ASSERT_OK(create_private_directories(nested));
    // Windows has no mode bits (its directories inherit ACLs instead).
    if (is_windows()) GTEST_SKIP() << "no POSIX modes on this platform";
    using std::filesystem::perms;
    // The intermediate directory is checked as well as the last one: every level the call creates
    // has to be closed.
    for (const auto& dir : {dir_.path() / "private", nested}) {
        const auto mode = std::filesystem::status(dir).permissions();
        // No group or other bit may be set and all three owner bits must be, which makes the mode
        // 0700.
        EXPECT_EQ(mode & (perms::group_all | perms::others_all), perms::none) << dir;
        EXPECT_EQ(mode & perms::owner_all, perms::owner_all) << dir;
    }
}

// Paths past Windows' MAX_PATH (260) work in every file call, and
// long_path_text names the same file for a library that opens it itself.
TEST_F(FsTest, FileCallsWorkPastTheClassicPathLimit) {
    std::filesystem::path deep = dir_.path();
    // Five names of 60 characters and their separators add 305 characters to the temporary
    // directory's path, while each single name stays within the usual 255-character limit.
    for (int i = 0; i < 5; ++i) deep /= std::string(60, static_cast<char>('a' + i));
    ASSERT_GT(path_to_utf8(deep).size(), 300u);
    ASSERT_OK(create_private_directories(deep));
    EXPECT_EQ(entry_facts(deep)->kind, EntryKind::directory);
    ASSERT_OK(write_file(deep / "pulse.json.tmp", "[1]"));
    ASSERT_OK(rename_replace(deep / "pulse.json.tmp", deep / "pulse.json"));
    EXPECT_EQ(read_file(deep / "pulse.json").value(), "[1]");
    EXPECT_TRUE(platform::last_write_time(deep / "pulse.json").has_value());
    ASSERT_OK(create_new_file(deep / "new", ""));
    ASSERT_OK(ensure_private_file(deep / "ready"));
    ASSERT_OK(flush_file(deep / "pulse.json"));
    ASSERT_OK(FileLock::acquire(deep / "registry.lock", 1s));
    const auto identity = file_identity(deep / "pulse.json");
    ASSERT_OK(identity);
    // The text is compared through the file it leads to, not by spelling, because the long form
    // may be written differently from the original path.
    EXPECT_EQ(file_identity(path_from_utf8(long_path_text(deep / "pulse.json"))).value(),
              *identity);
}

// The entries of an SDDL access list, "(A;OICI;FA;;;SY)" each, and its owner.
struct AccessRules {
    std::string owner;
    std::vector<std::string> entries;
    std::string text;
};
// "O:SYD:(A;OICI;FA;;;SY)" gives the owner "SY", the text between the two marks, and one entry
// "A;OICI;FA;;;SY". If either mark is missing, the owner stays empty.
AccessRules parse_sddl(const std::string& text) {
    AccessRules rules{"", {}, text};
    const auto owner = text.find("O:");
    const auto dacl = text.find("D:");
    if (owner != std::string::npos && dacl != std::string::npos && owner < dacl) {
        rules.owner = text.substr(owner + 2, dacl - owner - 2);
    }
    // With no "D:" the search starts at npos and finds nothing, so the entry list stays empty.
    for (auto open = text.find('(', dacl); open != std::string::npos;
         open = text.find('(', open + 1)) {
        const auto close = text.find(')', open);
        rules.entries.push_back(text.substr(open + 1, close - open - 1));
    }
    return rules;
}
// The SID an SDDL entry is for: its last field.
std::string entry_sid(const std::string& entry) {
    // "A;OICI;FA;;;SY" gives "SY". Without a semicolon, npos + 1 wraps to 0 and the whole entry is
    // returned.
    return entry.substr(entry.rfind(';') + 1);
}

// What the tools create is the user's and SYSTEM's alone, read back from
// the system: the owner is this user, and every allowed entry is for the
// owner or SYSTEM; directories pass both entries on to what is created below.
TEST_F(FsTest, WhatIsCreatedIsTheUsersAndSystemsAloneOnWindows) {
    if (!is_windows()) GTEST_SKIP() << "access lists are Windows's";
    const auto nested = dir_.path() / "private" / "inner";
    ASSERT_OK(create_private_directories(nested));
    ASSERT_OK(write_file(nested / "written", "x"));
    ASSERT_OK(create_new_file(nested / "new", "x"));
    ASSERT_OK(ensure_private_file(nested / "marker"));
    ASSERT_OK(FileLock::acquire(nested / "registry.lock", 1s));
    // The expected owner is read from one of the created directories, so the comparison in the
    // loop only shows that all paths agree. That this owner is the current user comes from
    // entry_facts reporting `self`.
    const auto self = parse_sddl(access_rules_text(nested).value()).owner;
    ASSERT_FALSE(self.empty());
    for (const auto& path : {dir_.path() / "private", nested, nested / "written", nested / "new",
                             nested / "marker", nested / "registry.lock"}) {
        const auto text = access_rules_text(path);
        ASSERT_OK(text);
        const AccessRules rules = parse_sddl(*text);
        EXPECT_EQ(rules.owner, self) << *text;
        // The loop over the entries would pass on an empty list too, so an entry that allows the
        // user access is required separately.
        bool user_entry = false;
        for (const auto& entry : rules.entries) {
            const std::string sid = entry_sid(entry);
            EXPECT_TRUE(sid == self || sid == "SY") << path_to_utf8(path) << ": " << *text;
            // rfind with position 0 only tests the start of the entry; "A;" there marks one that
            // allows access.
            if (sid == self && entry.rfind("A;", 0) == 0) user_entry = true;
        }
        EXPECT_TRUE(user_entry) << *text;
        const auto facts = entry_facts(path);
        ASSERT_OK(facts);
        EXPECT_EQ(facts->owner, EntryOwner::self);
        EXPECT_FALSE(facts->open_to_others) << *text;
        EXPECT_FALSE(facts->writable_by_others) << *text;
    }
    for (const auto& dir : {dir_.path() / "private", nested}) {
        for (const auto& entry : parse_sddl(access_rules_text(dir).value()).entries) {
            // OI passes an entry on to files and CI to subdirectories, so what is created below
            // later starts out with the same access.
            EXPECT_NE(entry.find("OICI"), std::string::npos) << entry;
        }
    }
}

// A directory made by anybody else keeps its list until closed on request;
// entry_facts reports what the list grants others, and restrict_to_owner
// leaves only the user and SYSTEM.
TEST_F(FsTest, AccessListsAreReadAndClosedOnRequestOnWindows) {
    if (!is_windows()) GTEST_SKIP() << "access lists are Windows's";
    // Made with the standard library on purpose of comparison: its access list comes from the
    // system's defaults, not from create_private_directories.
    std::filesystem::create_directory(file("made"));
    const AccessRules before = parse_sddl(access_rules_text(file("made")).value());
    // What the directory inherits depends on the machine, so the expected answer is worked out
    // from the list itself. Entries for the owner, SYSTEM and BA, the built-in Administrators
    // group, do not count as others.
    bool others = false;
    for (const auto& entry : before.entries) {
        const std::string sid = entry_sid(entry);
        if (entry.rfind("A;", 0) == 0 && entry.find(";IO") == std::string::npos &&
            sid != before.owner && sid != "SY" && sid != "BA") {
            others = true;
        }
    }
    EXPECT_EQ(entry_facts(file("made"))->open_to_others, others) << before.text;

    ASSERT_OK(restrict_to_owner(file("made")));
    // Asked only after restrict_to_owner, so that the call is still required to succeed where its
    // effect cannot be checked.
    if (connection_owners_hidden()) {
        GTEST_SKIP() << "Wine accepts a new list for an existing file but keeps its Unix mode";
    }
    // The list is read again from the system, so these checks rest on what was stored and not on
    // the call's own report.
    const AccessRules after = parse_sddl(access_rules_text(file("made")).value());
    for (const auto& entry : after.entries) {
        EXPECT_TRUE(entry_sid(entry) == after.owner || entry_sid(entry) == "SY") << after.text;
    }
    EXPECT_FALSE(entry_facts(file("made"))->open_to_others) << after.text;
    EXPECT_FALSE(entry_facts(file("made"))->writable_by_others) << after.text;
}

TEST_F(FsTest, FileLockCreatesTheLockFileAndLocks) {
    auto lock = FileLock::acquire(file("registry.lock"), 1s);
    ASSERT_OK(lock);
    EXPECT_TRUE(static_cast<bool>(*lock));
    EXPECT_TRUE(std::filesystem::exists(file("registry.lock")));
}

TEST_F(FsTest, FileLockTimesOutWhileAnotherHolderKeepsIt) {
    auto held = FileLock::acquire(file("lock"), 1s);
    ASSERT_OK(held);

    // A second acquirer in another thread of this process is excluded too.
    Result<FileLock> second = Error("not run");
    // The second attempt runs while `held` is still in scope. join() returns only when the thread
    // has ended, so `second` is never read while it is being written.
    std::thread([&] { second = FileLock::acquire(file("lock"), 50ms); }).join();
    ASSERT_FALSE(second.ok());
    // The kind tells a lock that is merely busy from one that could not be opened.
    EXPECT_EQ(second.error().kind, ErrorKind::timed_out);
}

TEST_F(FsTest, FileLockWaiterGetsTheLockOnceReleased) {
    // Held through a pointer so that reset() can release the lock at a chosen moment, before the
    // scope ends.
    auto held = std::make_unique<FileLock>(FileLock::acquire(file("lock"), 1s).value());
    std::atomic<bool> acquired{false};
    std::atomic<bool> failed{false};
    // No ASSERT may stand between here and join(): it would return early and destroy a joinable
    // std::thread, which terminates the process.
    std::thread waiter([&] {
        auto lock = FileLock::acquire(file("lock"), 30s);
        (lock.ok() ? acquired : failed).store(true);
    });
    // Still excluded while held: the waiter cannot have finished yet.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(acquired.load());
    held.reset();
    // Waiting for either flag ends the wait at once if the waiter's acquire fails; the checks
    // after join() then tell the two outcomes apart.
    EXPECT_TRUE(test::wait_until([&] { return acquired.load() || failed.load(); }));
    waiter.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_FALSE(failed.load());
}

TEST_F(FsTest, FileLockCanBeTakenAgainAfterTheHolderIsDestroyed) {
    { ASSERT_OK(FileLock::acquire(file("lock"), 1s)); }
    // A timeout of zero leaves no time to wait, so the lock must already be free once the previous
    // holder's scope has closed.
    auto again = FileLock::acquire(file("lock"), 0ms);
    EXPECT_OK(again);
}

TEST_F(FsTest, MovedFileLockKeepsHoldingTheLock) {
    auto first = FileLock::acquire(file("lock"), 1s);
    ASSERT_OK(first);
    // `first` stays alive as the moved-from object until the test ends; from here on the lock
    // belongs to `moved`.
    FileLock moved = std::move(first.value());
    EXPECT_TRUE(static_cast<bool>(moved));
    Result<FileLock> second = Error("not run");
    std::thread([&] { second = FileLock::acquire(file("lock"), 20ms); }).join();
    // The flag above only shows what `moved` says of itself; a competing attempt that fails shows
    // that the file is still locked.
    EXPECT_FALSE(second.ok());
}

}  // namespace
}  // namespace vqs::platform
