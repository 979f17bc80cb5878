// The wording of the platform layer's errors: the same failure reads the same
// on every backend, "<action> <path>: <system text> (os error N)"; only the
// system's own text between them differs.
#include "platform/error.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "harness/test_home.hpp"
#include "platform/fs.hpp"
#include "support/text.hpp"

namespace vqs::platform {
namespace {

// True when `message` is "<prefix><some text> (os error <digits>)".
bool has_os_error_form(const std::string& message, const std::string& prefix) {
    // Checks the message from both ends and leaves the system's text in the middle free, since
    // that differs between platforms.
    if (!message.starts_with(prefix) || !message.ends_with(")")) return false;
    // Searching from the end finds the closing marker even if a path or the system's text contains
    // the same words.
    const auto open = message.rfind(" (os error ");
    // At least one character of system text must stand between the prefix and the marker: after
    // the ten characters of "remove x: " the marker may start at index 11 at the earliest.
    if (open == std::string::npos || open <= prefix.size()) return false;
    // 11 is the length of " (os error ". For "x (os error 2)", 14 characters long with the marker
    // at 1, this takes one character from index 12, the "2". The length cannot go below zero,
    // because the marker ends in a space and the message in a parenthesis.
    const std::string digits = message.substr(open + 11, message.size() - 1 - (open + 11));
    // The search also returns npos for an empty string, so a missing number has to be ruled out
    // separately.
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
}

// The call and the prefix are functions because each case gets its directory only inside the loop,
// after the table has been built.
struct WordingCase {
    const char* name;
    // The failing call, given the test's own directory.
    std::function<Status(const std::filesystem::path&)> call;
    // The message's expected start, given the same directory.
    std::function<std::string(const std::filesystem::path&)> prefix;
    ErrorKind kind;
};

std::string text(const std::filesystem::path& path) {
    return path_to_utf8(path);
}

TEST(ErrorWordingTest, EachFailureIsWordedTheSameOnEveryBackend) {
    // The prefix names the step that failed, not the function called: writing and flushing both
    // fail while opening, so they read "open". A rename names both of its paths.
    const WordingCase cases[] = {
        {"read a missing file",
         [](const auto& dir) {
             // read_file returns content on success, so its outcome is reduced to a Status to fit
             // the table's common signature.
             const auto read = read_file(dir / "missing");
             return read ? Status() : Status(read.error());
         },
         [](const auto& dir) { return "open " + text(dir / "missing") + ": "; },
         ErrorKind::not_found},
        {"write into a missing directory",
         [](const auto& dir) { return write_file(dir / "no-dir" / "f", "x"); },
         [](const auto& dir) { return "open " + text(dir / "no-dir" / "f") + ": "; },
         ErrorKind::not_found},
        {"flush a missing file", [](const auto& dir) { return flush_file(dir / "missing"); },
         [](const auto& dir) { return "open " + text(dir / "missing") + ": "; },
         ErrorKind::not_found},
        {"rename a missing file",
         [](const auto& dir) { return rename_replace(dir / "missing", dir / "target"); },
         [](const auto& dir) {
             return "rename " + text(dir / "missing") + " to " + text(dir / "target") + ": ";
         },
         ErrorKind::not_found},
        {"error code from the library",
         [](const auto&) {
             return Status(from_error_code(
                 "remove x", std::make_error_code(std::errc::no_such_file_or_directory)));
         },
         [](const auto&) { return std::string("remove x: "); }, ErrorKind::not_found},
    };
    for (const WordingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps "missing" and "no-dir" truly absent, whatever an
        // earlier case did.
        test::TempDir dir;
        const Status status = c.call(dir.path());
        // A call that unexpectedly succeeds has no error to inspect, so the test ends here,
        // including the cases still to come.
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().kind, c.kind);
        EXPECT_TRUE(has_os_error_form(status.error().message, c.prefix(dir.path())))
            << status.error().message;
    }
}

TEST(ErrorWordingTest, ADirectoryThatCannotBeCreatedNamesTheAction) {
    test::TempDir dir;
    // A plain file in the parent's place makes creation fail whatever the user's rights, so the
    // test also holds when run as root.
    const auto blocker = dir.path() / "file";
    ASSERT_OK(write_file(blocker, "not a directory"));
    const Status created = create_private_directories(blocker / "below");
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(has_os_error_form(created.error().message, "create directory "))
        << created.error().message;
}

TEST(ErrorWordingTest, AnEmptyContextLeavesOnlyTheSystemText) {
    const Error error = from_error_code("", std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(error.kind, ErrorKind::permission_denied);
    EXPECT_TRUE(has_os_error_form(error.message, "")) << error.message;
    // Without a context the separator has to go too, or the message would open with a stray colon.
    EXPECT_FALSE(error.message.starts_with(": ")) << error.message;
}

}  // namespace
}  // namespace vqs::platform
