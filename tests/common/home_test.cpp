// Home resolution, the directories below it, marker files and normalize_path.
#include "common/wyxery/home.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "harness/test_home.hpp"
#include "platform/child.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/fatal_error.hpp"
#include "support/text.hpp"

namespace vqs {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::TestHome;

// A run-time test and not a preprocessor branch, so the code for both layouts is compiled on every
// platform.
bool windows_home_layout() {
    return platform::os_family() == platform::OsFamily::windows;
}

// Environment values and child arguments are passed as UTF-8 strings, so paths are converted here
// before they are used as either.
std::string utf8(const fs::path& p) {
    return path_to_utf8(p);
}

using test::ScopedCurrentPath;

// Every variable that can name a home, cleared or set for one test.
struct HomeEnv {
    // An absent value leaves the variable unset, which is a different case from an empty string;
    // the default-chain tests rely on both.
    std::optional<std::string> vqs_home = std::nullopt;
    std::optional<std::string> local_app_data = std::nullopt;
    std::optional<std::string> user_profile = std::nullopt;
    std::optional<std::string> xdg_data_home = std::nullopt;
    std::optional<std::string> home = std::nullopt;
};

// Overrides all five variables together, so a value from the developer's own environment cannot
// take part in the lookup. A test names the ones it wants and the rest are unset while the object
// lives.
class ScopedHomeEnv {
public:
    explicit ScopedHomeEnv(const HomeEnv& env)
        : vqs_home_("VQS_HOME", env.vqs_home),
          local_app_data_("LOCALAPPDATA", env.local_app_data),
          user_profile_("USERPROFILE", env.user_profile),
          xdg_data_home_("XDG_DATA_HOME", env.xdg_data_home),
          home_("HOME", env.home) {}

private:
    ScopedEnv vqs_home_;
    ScopedEnv local_app_data_;
    ScopedEnv user_profile_;
    ScopedEnv xdg_data_home_;
    ScopedEnv home_;
};

// Returns only the fixed part of the message, because the system's error text varies between
// platforms. Exceptions of other types pass through.
std::string fatal_message_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const FatalError& error) {
        return error.fixed_message();
    }
    // Returned as text so that a missing error appears in the failed comparison and not as an
    // empty string.
    return "(no FatalError)";
}

TEST(HomeTest, ExistingVqsHomeIsUsedWithoutCreatingAnything) {
    TempDir dir;
    const fs::path home = dir.path() / "existing";
    fs::create_directory(home);
    ScopedHomeEnv env({.vqs_home = utf8(home)});

    EXPECT_EQ(home_dir(), home);
    EXPECT_TRUE(fs::is_empty(home));
    // Counting the parent's entries also catches a stray file made beside the home.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(HomeTest, MissingNestedVqsHomeIsCreatedWithItsParents) {
    TempDir dir;
    const fs::path home = dir.path() / "a" / "b" / "c";
    ScopedHomeEnv env({.vqs_home = utf8(home)});

    EXPECT_EQ(home_dir(), home);
    EXPECT_TRUE(fs::is_directory(home));
    // The topmost missing parent is checked, not the home, to show that each directory made on the
    // way gets the restricted mode and not just the last one.
    if (!windows_home_layout()) {
        // Homes hold private state: directories created here are owner-only.
        EXPECT_EQ(fs::status(dir.path() / "a").permissions() & fs::perms::all,
                  fs::perms::owner_all);
    }
}

// The second guard replaces the value while the first is still alive. home_dir() must return the
// new path, so its result may not be cached between calls.
TEST(HomeTest, EveryCallReadsVqsHomeAgain) {
    TempDir dir;
    ScopedEnv first("VQS_HOME", utf8(dir.path() / "one"));
    EXPECT_EQ(home_dir(), dir.path() / "one");
    ScopedEnv second("VQS_HOME", utf8(dir.path() / "two"));
    EXPECT_EQ(home_dir(), dir.path() / "two");
    EXPECT_EQ(wyxery_dir(), dir.path() / "two" / "wyxery");
}

TEST(HomeTest, EmptyOrNonUnicodeVqsHomeCountsAsUnset) {
    std::vector<std::string> unusable = {""};
    // Only POSIX can hold bytes that are not UTF-8 in a variable; Windows
    // would store the replacement character instead.
    if (!windows_home_layout()) unusable.push_back("\xFF\xFE");
    for (const auto& value : unusable) {
        TempDir dir;
        // Both default chains start from the same directory here.
        const std::string base = utf8(dir.path() / "data");
        ScopedHomeEnv env({.vqs_home = value, .local_app_data = base, .xdg_data_home = base});

        // A default base gets "vqs" appended, whereas VQS_HOME is used exactly as given. The base
        // does not exist beforehand either, so the lookup has to create both levels.
        EXPECT_EQ(home_dir(), dir.path() / "data" / "vqs");
        EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "vqs"));
    }
}

TEST(HomeTest, UncreatableVqsHomeEndsTheThread) {
    TempDir dir;
    // A directory cannot be made below a regular file whatever rights the user has, so the failure
    // also occurs when the tests run as superuser.
    test::write_text(dir.path() / "file", "x");
    ScopedHomeEnv env({.vqs_home = utf8(dir.path() / "file" / "home")});
    try {
        home_dir();
        ADD_FAILURE() << "home_dir() returned below a regular file";
    } catch (const FatalError& error) {
        EXPECT_EQ(error.fixed_message(), "Failed to create VQS_HOME directory");
        // The system's own error text follows the fixed message.
        EXPECT_TRUE(std::string_view(error.what()).starts_with(error.fixed_message() + ": "))
            << error.what();
        // The 2 stands for the colon and the space, so at least one character of system text must
        // follow them.
        EXPECT_GT(std::string_view(error.what()).size(), error.fixed_message().size() + 2);
    }
}

// With VQS_HOME unset the base itself is the regular file, so creating "vqs" below it fails. The
// message differs from the VQS_HOME one, which tells the user which setting was in effect.
TEST(HomeTest, UncreatableDefaultHomeEndsTheThread) {
    TempDir dir;
    test::write_text(dir.path() / "file", "x");
    const std::string base = utf8(dir.path() / "file");
    ScopedHomeEnv env({.local_app_data = base, .xdg_data_home = base});
    EXPECT_EQ(fatal_message_of([] { home_dir(); }), "Failed to create vqs home directory");
}

TEST(HomeTest, WindowsDefaultChain) {
    if (!windows_home_layout()) GTEST_SKIP() << "the LOCALAPPDATA chain applies on Windows only";
    TempDir dir;
    const std::string root = utf8(dir.path());
    {
        // LOCALAPPDATA comes first and needs only "vqs" below it.
        ScopedHomeEnv env({.local_app_data = root + "\\Local"});
        EXPECT_EQ(home_dir(), dir.path() / "Local" / "vqs");
    }
    {
        // An empty LOCALAPPDATA is passed over. USERPROFILE is the profile root, so
        // "AppData\Local" is added before "vqs".
        ScopedHomeEnv env({.local_app_data = "", .user_profile = root});
        EXPECT_EQ(home_dir(), dir.path() / "AppData" / "Local" / "vqs");
    }
    {
        // An empty USERPROFILE is accepted, unlike an empty LOCALAPPDATA, and gives a relative
        // home. The working directory is moved into the temporary one first so that the home is
        // created there. The enclosing block ends the move before the temporary directory is
        // removed.
        ScopedCurrentPath cwd(dir.path());
        ScopedHomeEnv env({.user_profile = ""});
        EXPECT_EQ(home_dir(), fs::path("AppData") / "Local" / "vqs");
        EXPECT_TRUE(fs::is_directory(dir.path() / "AppData" / "Local" / "vqs"));
    }
    ScopedHomeEnv env({});
    EXPECT_EQ(fatal_message_of([] { home_dir(); }),
              "LOCALAPPDATA or USERPROFILE must be set on Windows");
}

TEST(HomeTest, PosixDefaultChain) {
    if (windows_home_layout()) GTEST_SKIP() << "the XDG chain applies outside Windows only";
    TempDir dir;
    const std::string root = utf8(dir.path());
    {
        // Both variables are set, and XDG_DATA_HOME wins over HOME.
        ScopedHomeEnv env({.xdg_data_home = root + "/data", .home = root});
        EXPECT_EQ(home_dir(), dir.path() / "data" / "vqs");
    }
    {
        // An empty XDG_DATA_HOME counts as unset, and the fallback adds ".local/share" below HOME.
        ScopedHomeEnv env({.xdg_data_home = "", .home = root});
        EXPECT_EQ(home_dir(), dir.path() / ".local" / "share" / "vqs");
    }
    {
        // Windows' variables mean nothing here.
        ScopedHomeEnv env({.local_app_data = root + "/win", .home = root});
        EXPECT_EQ(home_dir(), dir.path() / ".local" / "share" / "vqs");
    }
    // Both Windows variables hold a usable directory, yet the lookup still fails: they are not a
    // last resort on this side.
    ScopedHomeEnv env({.local_app_data = root, .user_profile = root});
    EXPECT_EQ(fatal_message_of([] { home_dir(); }), "XDG_DATA_HOME or HOME must be set");
}

TEST(HomeTest, SharedDirectoriesAreCreatedBelowTheHome) {
    TestHome home;
    // These calls create the directories as well as naming them, so they have to run before the
    // existence checks below.
    EXPECT_EQ(wyxery_dir(), home.home() / "wyxery");
    EXPECT_EQ(pulse_dir(), home.home() / "pulses");
    EXPECT_TRUE(fs::is_directory(home.home() / "wyxery"));
    EXPECT_TRUE(fs::is_directory(home.home() / "pulses"));
}

// An existing entry of the wrong type is neither replaced nor reported by this lookup.
TEST(HomeTest, RegularFileNamedWyxeryIsReturnedAsIs) {
    TestHome home;
    fs::create_directories(home.home());
    test::write_text(home.home() / "wyxery", "not a directory");

    EXPECT_EQ(wyxery_dir(), home.home() / "wyxery");
    EXPECT_TRUE(fs::is_regular_file(home.home() / "wyxery"));
    EXPECT_EQ(test::read_text(home.home() / "wyxery"), "not a directory");
}

// These functions only join names. Code that writes into a perch must create it first, as the
// marker tests below do.
TEST(HomeTest, PerListenerPathsAreJoinedBelowThePerch) {
    TestHome home;
    const fs::path perch = home.home() / "wyxery" / "t1";
    EXPECT_EQ(perch_dir("t1"), perch);
    EXPECT_EQ(info_json_path("t1"), perch / "info.json");
    EXPECT_EQ(ready_path("t1"), perch / "ready");
    EXPECT_EQ(idle_ready_path("t1"), perch / ".idle-ready");
    EXPECT_EQ(has_messages_path("t1"), perch / ".has-messages");
    EXPECT_EQ(stop_path("t1"), perch / ".stop");
    EXPECT_EQ(status_path("t1"), perch / "status");
    EXPECT_EQ(inbox_dir("t1"), perch / "inbox");
    // The wyxery directory is ensured; the perch itself is not created.
    EXPECT_TRUE(fs::is_directory(home.home() / "wyxery"));
    EXPECT_FALSE(fs::exists(perch));
}

TEST(HomeTest, StoreAndSiblingNamesAreJoinedHere) {
    // The base is relative and nothing is created below it: these helpers work on the path alone
    // and need no home.
    const fs::path base = fs::path("w");
    EXPECT_EQ(spool_db_path_in(base, "a"), base / "a" / "spool.db");
    EXPECT_EQ(registry_db_path_in(base), base / ".registry");
    EXPECT_EQ(info_json_path_in(base / "a"), base / "a" / "info.json");
    const fs::path target = base / "x.json";
    // The suffix is added to the whole name, not put in place of ".json". The sibling shares the
    // target's directory, so a later rename stays within one file system.
    EXPECT_EQ(temporary_sibling(target), base / "x.json.tmp");
    EXPECT_EQ(lock_sibling(target), base / "x.json.lock");
    // No usable final component: the fixed temporary name beside it.
    EXPECT_EQ(temporary_sibling(base / ".."), base / "new_alarm.json.tmp");
    // An empty path has no parent to join, so "." stands in for it and the result is still a
    // usable relative path.
    EXPECT_EQ(temporary_sibling(fs::path()), fs::path(".") / "new_alarm.json.tmp");
}

TEST(HomeTest, IdleReadyMarkerSetClearAndProbe) {
    TestHome home;
    // The perch has to exist first, because setting a marker does not create it.
    fs::create_directories(perch_dir("t1"));

    EXPECT_FALSE(is_idle_ready("t1"));
    set_idle_ready("t1");
    EXPECT_TRUE(is_idle_ready("t1"));
    // The marker's existence is the whole signal; the file carries no content.
    EXPECT_EQ(fs::file_size(idle_ready_path("t1")), 0u);
    set_idle_ready("t1");  // setting twice keeps one empty marker
    EXPECT_TRUE(is_idle_ready("t1"));
    clear_idle_ready("t1");
    EXPECT_FALSE(is_idle_ready("t1"));
    EXPECT_FALSE(fs::exists(idle_ready_path("t1")));
    clear_idle_ready("t1");  // an absent marker is no error
    EXPECT_FALSE(is_idle_ready("t1"));
}

// Setting a marker for an unknown listener is silently ignored. If it created the perch instead, a
// late call could bring back a directory that had been removed.
TEST(HomeTest, MarkersWithoutAPerchDoNothing) {
    TestHome home;
    set_has_messages("ghost");
    set_idle_ready("ghost");
    EXPECT_FALSE(fs::exists(perch_dir("ghost")));
    EXPECT_FALSE(is_idle_ready("ghost"));
}

TEST(HomeTest, HasMessagesMarkerIsAnEmptyFileInThePerch) {
    TestHome home;
    fs::create_directories(perch_dir("t1"));
    set_has_messages("t1");
    // The name is spelled out here and not taken from has_messages_path(), so a change of the name
    // on disk fails this test.
    ASSERT_TRUE(fs::is_regular_file(perch_dir("t1") / ".has-messages"));
    EXPECT_EQ(fs::file_size(perch_dir("t1") / ".has-messages"), 0u);
}

// Backslashes become slashes and a leading "//?/" is removed, in either spelling. "\\?" lacks the
// closing separator, so it stays as "//?", while a bare "//?/" becomes empty. Of the UNC form only
// that prefix goes, leaving "UNC/server/share". Letter case and a trailing slash are kept.
TEST(HomeTest, NormalizePathGivesTheForwardSlashForm) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"C:\\work\\proj", "C:/work/proj"},
        {"\\\\?\\C:\\work\\proj", "C:/work/proj"},
        {"\\\\server\\share\\x", "//server/share/x"},
        {"\\\\?\\UNC\\server\\share", "UNC/server/share"},
        {"\\\\?", "//?"},
        {"//?/", ""},
        {"c:\\Mixed/Case\\", "c:/Mixed/Case/"},
        {"relative\\dir", "relative/dir"},
        {"/already/forward", "/already/forward"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_path(path_from_utf8(c.input)), c.expected) << c.input;
    }
}

// On Windows a path is stored in wide characters, so the two bytes of the accented letter must
// survive a conversion in each direction.
TEST(HomeTest, NormalizePathKeepsNonAsciiText) {
    EXPECT_EQ(normalize_path(path_from_utf8("C:\\Users\\J\xC3\xB6rg\\proj")),
              "C:/Users/J\xC3\xB6rg/proj");
}

// ---------------------------------------------------------------------------
// Owner-only state

// args: uid, directory. Makes the directory as that user.
VQS_CHILD_MODE(home_make_dir_as) {
    // Runs in a process of its own because changing user affects the whole process, and the parent
    // must keep its rights for the rest of the test. The exit codes tell the failures apart: 99
    // for the arguments, 98 for the change of user, 97 for the directory.
    if (args.size() != 2) return 99;
    const auto uid = static_cast<std::uint32_t>(std::stoul(args[0]));
    if (!platform::become_user(uid, uid)) return 98;
    // With an error code the failure becomes an exit status the parent can compare, not an
    // exception that ends the child.
    std::error_code ec;
    return fs::create_directory(path_from_utf8(args[1]), ec) ? 0 : 97;
}

// A home open to others may be a shared folder (VQS_HOME=/tmp): its mode
// is never changed, whichever command looks at it first. What the tools
// keep in it is closed to others; a wyxery or pulses directory that others
// may write into is refused, named, and left as it is too.
TEST(HomeTest, AHomeOpenToOthersKeepsItsModeAndWhatTheToolsKeepIsClosed) {
    if (windows_home_layout()) GTEST_SKIP() << "the Windows home lies in the private profile";
    const auto sticky = fs::perms::all | fs::perms::sticky_bit;
    // The home itself may be open to others even without the sticky bit. That is more lenient than
    // the rule for the directories above it, which ThePathToTheHomeMayBeChangedByNobodyElse
    // covers.
    for (const fs::perms mode : {fs::perms::all, sticky}) {
        TempDir dir;
        const fs::path home = dir.path() / "shared";
        fs::create_directory(home);
        // The mode is set separately because create_directory() is subject to the umask and could
        // drop some of the bits.
        fs::permissions(home, mode);
        ScopedHomeEnv env({.vqs_home = utf8(home)});
        EXPECT_EQ(wyxery_dir(), home / "wyxery");
        EXPECT_EQ(pulse_dir(), home / "pulses");
        // The sticky bit lies outside perms::all, so it is added to the mask; otherwise losing it
        // would go unnoticed.
        EXPECT_EQ(fs::status(home).permissions() & (fs::perms::all | fs::perms::sticky_bit), mode);
        EXPECT_EQ(fs::status(home / "wyxery").permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(home / "pulses").permissions() & fs::perms::all, fs::perms::owner_all);
    }
    for (const char* kept : {"wyxery", "pulses"}) {
        SCOPED_TRACE(kept);
        TempDir dir;
        const fs::path home = dir.path() / "vqs";
        // Here the home is the ordinary case and only the directory inside it is open, so the
        // refusal can come from nothing else.
        fs::create_directories(home / kept);
        fs::permissions(home / kept, fs::perms::all);
        ScopedHomeEnv env({.vqs_home = utf8(home)});
        try {
            (void)(std::string_view(kept) == "wyxery" ? wyxery_dir() : pulse_dir());
            ADD_FAILURE() << "a directory others may write into was used";
        } catch (const FatalError& error) {
            EXPECT_EQ(error.fixed_message(), "A vqs directory is open to other users");
            // The fixed message is the same for both directories; the path in the full text is
            // what tells the user which one to look at.
            EXPECT_NE(std::string(error.what()).find(utf8(home / kept)), std::string::npos)
                << error.what();
        }
        // A refusal does not tighten the mode either. Others may already have put files there, and
        // closing it now would hide that.
        EXPECT_EQ(fs::status(home / kept).permissions() & fs::perms::all, fs::perms::all);
    }
}

TEST(HomeTest, AHomeOwnedByAnotherUserIsRefusedBeforeAnythingIsWritten) {
    if (windows_home_layout()) GTEST_SKIP() << "the Windows home lies in the private profile";
    if (!platform::is_superuser()) GTEST_SKIP() << "needs the rights to act as another user";
    TempDir dir;
    // The other user writes here; sticky, so the path to the home is sound.
    fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
    const fs::path home = dir.path() / "foreign";
    // The test binary starts itself in the child mode above. The uid and the path after the mode
    // name arrive there as args[0] and args[1].
    auto child = platform::ChildProcess::start(
        test::self_executable(), {"--vqs-child", "home_make_dir_as", "65534", utf8(home)});
    ASSERT_OK(child);
    // The child must have ended with 0 before the lookup, or the home might not exist yet and
    // would be created as one's own.
    ASSERT_EQ(child->wait_for(std::chrono::seconds(20)), 0);
    ScopedHomeEnv env({.vqs_home = utf8(home)});
    try {
        (void)wyxery_dir();
        ADD_FAILURE() << "a home of another user was used";
    } catch (const FatalError& error) {
        EXPECT_EQ(error.fixed_message(), "The vqs home belongs to another user");
    }
    // The superuser could write here regardless of the mode, so an empty directory shows that
    // ownership was checked before "wyxery" was created.
    EXPECT_TRUE(fs::is_empty(home));
}

// The path to the home is checked as OpenSSH checks a user's files: every
// directory from the root down is the user's or root's, and none that
// others may write to unless it is sticky; the home itself and a link that
// names it are the user's. `arrange` builds the case below a fresh
// directory and gives the VQS_HOME to use.
TEST(HomeTest, ThePathToTheHomeMayBeChangedByNobodyElse) {
    if (windows_home_layout()) GTEST_SKIP() << "owners and modes are POSIX's here";
    constexpr std::string_view k_unsafe = "The path to the vqs home is open to other users";
    constexpr std::string_view k_foreign = "The vqs home belongs to another user";
    const auto sticky = fs::perms::all | fs::perms::sticky_bit;
    // A fatal assertion inside this lambda leaves only the lambda. The loop below therefore asks
    // for HasFatalFailure() after arranging a case.
    const auto as_other = [](std::vector<std::string> action) {
        ASSERT_TRUE(test::as_other_user(action)) << action[0] << " as the other user";
    };
    struct Case {
        const char* name;
        // True for cases that need files owned by someone else, which only the superuser can set
        // up.
        bool other_user;
        // Returns the path to put in VQS_HOME, which may be a link or may not exist yet.
        std::function<fs::path(const fs::path&)> arrange;
        std::string_view refusal;  // empty: the home is used
    };
    const Case cases[] = {
        {"parent open to all, not sticky", false,
         [](const fs::path& d) {
             fs::create_directories(d / "p" / "vqs");
             // Whoever can write to the parent can rename the home away and put another in its
             // place, so the home's own mode does not help.
             fs::permissions(d / "p", fs::perms::all);
             return d / "p" / "vqs";
         },
         k_unsafe},
        {"parent writable by its group", false,
         [](const fs::path& d) {
             fs::create_directories(d / "p" / "vqs");
             // Write access for the group alone is enough for a refusal, not just write access for
             // everyone.
             fs::permissions(d / "p", fs::perms::owner_all | fs::perms::group_all);
             return d / "p" / "vqs";
         },
         k_unsafe},
        {"missing home below a parent open to all", false,
         [](const fs::path& d) {
             // The home is deliberately not created: an open parent must be refused before a
             // directory is made in it.
             fs::create_directories(d / "p");
             fs::permissions(d / "p", fs::perms::all);
             return d / "p" / "vqs";
         },
         k_unsafe},
        {"parent open to all and sticky", false,
         [&](const fs::path& d) {
             fs::create_directories(d / "p" / "vqs");
             // In a sticky directory only an entry's owner, the directory's owner or the superuser
             // can rename or remove it, so others cannot swap the home although they can add files
             // beside it.
             fs::permissions(d / "p", sticky);
             return d / "p" / "vqs";
         },
         ""},
        {"a link of one's own to one's own directory", false,
         [](const fs::path& d) {
             fs::create_directories(d / "real");
             // Both the link and its target belong to the caller, so the link is followed and the
             // home is used under the link's name.
             fs::create_symlink(d / "real", d / "vqs");
             return d / "vqs";
         },
         ""},
        {"a link of one's own into a parent open to all", false,
         [](const fs::path& d) {
             fs::create_directories(d / "p" / "real");
             fs::permissions(d / "p", fs::perms::all);
             // The link lies in a closed directory, but its target is reached through the open
             // one. Checking only the path as written would miss this, so the target's path counts
             // too.
             fs::create_symlink(d / "p" / "real", d / "vqs");
             return d / "vqs";
         },
         k_unsafe},
        {"parent of another user", true,
         [&](const fs::path& d) {
             // The other user needs write access here to make an entry. The sticky bit keeps this
             // directory acceptable, so the refusal comes from the owner of "p".
             fs::permissions(d, sticky);
             as_other({"mkdir", utf8(d / "p")});
             fs::create_directory(d / "p" / "vqs");  // the home itself is one's own
             return d / "p" / "vqs";
         },
         k_unsafe},
        {"home of another user", true,
         [&](const fs::path& d) {
             // The same arrangement one level lower: now the foreign directory is the home itself,
             // so the message changes from the path to the owner.
             fs::permissions(d, sticky);
             as_other({"mkdir", utf8(d / "vqs")});
             return d / "vqs";
         },
         k_foreign},
        {"home named by a link of another user", true,
         [&](const fs::path& d) {
             fs::create_directories(d / "real");
             fs::permissions(d, sticky);
             // The target is one's own, but the owner of the link could point it elsewhere later,
             // so the link's owner counts as the home's.
             as_other({"symlink", utf8(d / "real"), utf8(d / "vqs")});
             return d / "vqs";
         },
         k_foreign},
        {"a link of another user on the way", true,
         [&](const fs::path& d) {
             fs::create_directories(d / "real" / "vqs");
             fs::permissions(d, sticky);
             // A foreign link in the middle of the path is reported as a fault of the path, unlike
             // one in the last position, which is reported as a foreign home.
             as_other({"symlink", utf8(d / "real"), utf8(d / "via")});
             return d / "via" / "vqs";
         },
         k_unsafe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Passing over single cases keeps the remaining ones running for an ordinary user, where a
        // skip would end the whole test.
        if (c.other_user && !platform::is_superuser()) continue;
        TempDir dir;
        const fs::path home = c.arrange(dir.path());
        if (::testing::Test::HasFatalFailure()) return;
        // Every directory the case made is open to group and others (the
        // test's umask): a home keeps the mode it had, used or refused.
        const fs::path real = fs::exists(dir.path() / "real") ? dir.path() / "real" : home;
        std::error_code ec;
        // In the missing-home case the error code stops this from throwing. The status then has
        // the same placeholder mode before and after, so the later comparison still holds.
        const auto mode_before = fs::status(real, ec).permissions();
        ScopedHomeEnv env({.vqs_home = utf8(home)});
        if (c.refusal.empty()) {
            EXPECT_EQ(wyxery_dir(), home / "wyxery");
            EXPECT_EQ(fs::status(real).permissions(), mode_before);
            continue;
        }
        try {
            (void)wyxery_dir();
            ADD_FAILURE() << "the home was used";
        } catch (const FatalError& error) {
            EXPECT_EQ(error.fixed_message(), c.refusal) << error.what();
        }
        // The refusal has to come before any directory is created, including in the case where the
        // home was missing.
        EXPECT_FALSE(fs::exists(home / "wyxery"));
        EXPECT_EQ(fs::status(real, ec).permissions(), mode_before);
    }
}

// Below the home too, nothing of another user's is written, replaced or
// used as a directory: a store file, a marker and the wyxery directory
// planted by another user (as they could while the home was open) stay as
// they are.
TEST(HomeTest, WhatAnotherUserLeftInTheHomeIsNeverWrittenOrReplaced) {
    if (windows_home_layout()) GTEST_SKIP() << "owners and modes are POSIX's here";
    if (!platform::is_superuser()) GTEST_SKIP() << "needs the rights to act as another user";
    TempDir dir;
    const fs::path home = dir.path() / "vqs";
    fs::create_directories(home / "pulses");
    // The order matters: both directories are opened so the other user can plant entries, and the
    // home is closed afterwards. The home then passes its own check, and the refusals below come
    // from the planted entries.
    fs::permissions(home / "pulses", fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(home, fs::perms::all | fs::perms::sticky_bit);
    const fs::path planted = home / "pulses" / "x.json";
    ASSERT_TRUE(test::as_other_user({"write", utf8(planted), "theirs"}));
    ASSERT_TRUE(test::as_other_user({"mkdir", utf8(home / "wyxery")}));
    fs::permissions(home, fs::perms::owner_all);
    ScopedHomeEnv env({.vqs_home = utf8(home)});

    // Four separate ways of writing a file, each of which must refuse the planted one. The
    // superuser has the rights to overwrite it, so file permissions alone would not stop any of
    // them.
    EXPECT_FALSE(prepare_store_file(planted).ok());
    EXPECT_FALSE(create_marker(planted).ok());
    EXPECT_FALSE(create_fresh_file(planted, "ours").ok());
    EXPECT_FALSE(platform::write_file(planted, "ours").ok());
    EXPECT_EQ(test::read_text(planted), "theirs");
    try {
        (void)wyxery_dir();
        ADD_FAILURE() << "another user's wyxery directory was used";
    } catch (const FatalError& error) {
        EXPECT_EQ(error.fixed_message(), "The vqs home belongs to another user") << error.what();
    }
    // A new directory below the foreign one is refused as well: the check covers the existing
    // parent, not only the directory being made.
    EXPECT_FALSE(create_home_directories(home / "wyxery" / "id").ok());
    EXPECT_FALSE(fs::exists(home / "wyxery" / "id"));
}

// A link planted where a file is created or replaced: the link's target
// keeps its content and a real file takes the link's place.
TEST(HomeTest, PlantedLinksAreReplacedNeverWrittenThrough) {
    if (windows_home_layout()) GTEST_SKIP() << "links need privileges on Windows";
    TempDir dir;
    ScopedHomeEnv env({.vqs_home = utf8(dir.path() / "home")});
    const std::string id = "linked";
    // The perch must exist before the links are placed, and also because the markers do nothing
    // without one.
    fs::create_directories(perch_dir(id));
    const fs::path victim = dir.path() / "victim";
    test::write_text(victim, "precious");
    struct Case {
        const char* what;
        // Where the link is planted. For info.json this is the temporary name and not the final
        // one, because that is the file replace_home_file() writes first.
        fs::path at;
        std::function<void()> act;
    };
    const Case cases[] = {
        {".idle-ready", idle_ready_path(id), [&] { set_idle_ready(id); }},
        {".has-messages", has_messages_path(id), [&] { set_has_messages(id); }},
        {".stop", stop_path(id), [&] { EXPECT_OK(create_marker(stop_path(id))); }},
        {"status", status_path(id), [&] { EXPECT_OK(replace_home_file(status_path(id), "S")); }},
        {"info.json temporary", temporary_sibling(info_json_path(id)),
         [&] { EXPECT_OK(replace_home_file(info_json_path(id), "{}")); }},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::create_symlink(victim, c.at, ec);
        ASSERT_FALSE(ec) << c.what << ": " << ec.message();
        c.act();
        // Writing through the link would have changed or emptied this file, so its content is the
        // real evidence; the next check shows that the link itself is gone.
        EXPECT_EQ(test::read_text(victim), "precious") << c.what;
        EXPECT_FALSE(fs::is_symlink(c.at)) << c.what;
    }
    // The content reached the final name and the temporary one is gone, so the planted link did
    // not hinder the replacement or end up as info.json.
    EXPECT_EQ(test::read_text(info_json_path(id)), "{}");
    EXPECT_FALSE(fs::exists(temporary_sibling(info_json_path(id))));
}

}  // namespace
}  // namespace vqs
