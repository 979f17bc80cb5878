// Pulse files: the written form, what readers accept, replace-by-rename,
// planting, and the locked write-back after firing.
#include <vqs/pulse_file.hpp>
#include "wyx/new_alarm/pulse_file_write.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/wyxery/home.hpp"
#include "harness/test_home.hpp"
#include "platform/fs.hpp"
#include "support/text.hpp"

namespace vqs {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so a test starts with its own TestHome,
// and the ids used by one test ("alpha", "wb") need not differ from those of another.
class PulseFileTest : public ::testing::Test {
protected:
    test::TestHome home_;

    // Looks at the last extension alone, so "alpha.json.tmp" counts as a temporary file while
    // "alpha.json" and "alpha.json.lock" do not. The directory must exist: this form of
    // directory_iterator throws when it cannot open it.
    static bool any_temporary_left(const fs::path& directory) {
        for (const auto& entry : fs::directory_iterator(directory)) {
            if (entry.path().extension() == ".tmp") return true;
        }
        return false;
    }
};

// The comparison covers every byte: two-space indent, epoch before message before purpose, the
// message repeated as purpose, and no line feed after the closing bracket.
TEST_F(PulseFileTest, PlantIntoMissingFileWritesOneObjectInOrder) {
    EXPECT_OK(plant_alarm("alpha", 1700000000, "wake up"));

    const fs::path path = pulse_file_path("alpha");
    EXPECT_EQ(path, pulse_dir() / "alpha.json");
    EXPECT_EQ(test::read_text(path),
              "[\n"
              "  {\n"
              "    \"epoch\": 1700000000,\n"
              "    \"message\": \"wake up\",\n"
              "    \"purpose\": \"wake up\"\n"
              "  }\n"
              "]");
    EXPECT_FALSE(any_temporary_left(pulse_dir()));
}

TEST_F(PulseFileTest, PlantingTwiceAppends) {
    EXPECT_OK(plant_alarm("alpha", 10, "first"));
    EXPECT_OK(plant_alarm("alpha", 5, "second"));

    EXPECT_EQ(test::read_text(pulse_file_path("alpha")),
              "[\n"
              "  {\n"
              "    \"epoch\": 10,\n"
              "    \"message\": \"first\",\n"
              "    \"purpose\": \"first\"\n"
              "  },\n"
              "  {\n"
              "    \"epoch\": 5,\n"
              "    \"message\": \"second\",\n"
              "    \"purpose\": \"second\"\n"
              "  }\n"
              "]");
    // Records come back in file order, which is planting order here. Epoch 10 stays ahead of epoch
    // 5, so neither the planter nor the loader sorts by time.
    const auto loaded = load_pulse_file(pulse_file_path("alpha"));
    EXPECT_EQ(loaded.records, (std::vector<AlarmRecord>{{"first", 10}, {"second", 5}}));
}

// Files that are no pulse file, each with where it stops being one.
struct DamagedCase {
    const char* name;
    std::string content;
    std::size_t offset;
    std::size_t line;
    std::size_t column;
    // A fragment that must occur somewhere in the reported reason. The full wording may change as
    // long as this part stays.
    const char* reason_part;
};

// Each case contains a complete or nearly complete alarm with epoch 1, so a reader that salvaged
// what it could would be caught returning a record. The cases are shared by the load, plant,
// cancel, move-aside and write-back tests; a case added here has to hold in all of them.
std::vector<DamagedCase> damaged_cases() {
    // This text is 28 bytes long, and the offsets below are built on that. Changing it shifts most
    // of them.
    const std::string alarm = "{\"epoch\": 1, \"message\": \"a\"}";
    return {
        {"trailing comma", "[\n  " + alarm + ",\n]", 34, 3, 1, "syntax error"},
        {"NUL", "[" + alarm + ",\n " + std::string(1, '\0') + "]", 32, 2, 2, "NUL"},
        {"invalid UTF-8 byte", "[\n{\"epoch\": 1, \"message\": \"caf\xE9\"}]", 30, 2, 29,
         "not UTF-8 (0xe9)"},
        {"deep nesting",
         "[" + alarm + ", " + std::string(200000, '[') + std::string(200000, ']') + "]",
         static_cast<std::size_t>(31 + 127), 1, 159, "deeper than 128"},
        {"truncated", "[\n  " + alarm + ",\n  {\"epoch\": 2, \"mess", 54, 3, 21, "syntax error"},
        {"object at top", "\n " + alarm, 2, 2, 2, "an object, not an array"},
        {"byte-order mark", "\xEF\xBB\xBF[" + alarm + "]", 0, 1, 1, "byte-order mark"},
        {"trailing text", "[" + alarm + "] x", 31, 1, 32, "syntax error"},
    };
}

TEST_F(PulseFileTest, AFileThatDoesNotParseIsDamagedAndSaysWhere) {
    for (const auto& c : damaged_cases()) {
        SCOPED_TRACE(c.name);
        const fs::path path = pulse_file_path("damaged");
        test::write_text(path, c.content);
        // A damaged file yields no records at all, even where a whole alarm stands before the
        // fault. The caller has to look at damage to tell this from an empty list.
        const auto snapshot = load_pulse_file(path);
        EXPECT_TRUE(snapshot.records.empty());
        // The time is reported for a damaged file as well, so a caller can still notice when the
        // file is changed again.
        EXPECT_EQ(snapshot.modified, platform::last_write_time(path));
        ASSERT_TRUE(snapshot.damage.has_value());
        // The position is optional, so this must be asserted before the lines below dereference
        // it.
        ASSERT_TRUE(snapshot.damage->position.has_value());
        EXPECT_EQ(snapshot.damage->position->offset, c.offset);
        EXPECT_EQ(snapshot.damage->position->line, c.line);
        EXPECT_EQ(snapshot.damage->position->column, c.column);
        EXPECT_NE(snapshot.damage->reason.find(c.reason_part), std::string::npos)
            << snapshot.damage->reason;
        const std::string described = describe_damage(path, *snapshot.damage);
        // A search with rfind from position 0 can match at the start alone, so a result of 0 means
        // the description begins with this text. What follows the colon is left open.
        EXPECT_EQ(
            described.rfind(path_to_utf8(path) + " does not parse at line " +
                                std::to_string(c.line) + ", column " + std::to_string(c.column) +
                                " (byte " + std::to_string(c.offset) + "): ",
                            0),
            0u)
            << described;
    }
}

TEST_F(PulseFileTest, PlantAndCancelLeaveAFileThatDoesNotParseByteIdentical) {
    for (const auto& c : damaged_cases()) {
        SCOPED_TRACE(c.name);
        const fs::path path = pulse_file_path("beta");
        test::write_text(path, c.content);
        // Without an OnDamagedFile argument, planting refuses a damaged file with invalid_data.
        // The move_aside test further down covers the other choice.
        const Status planted = plant_alarm("beta", 3, "m");
        ASSERT_FALSE(planted.ok());
        EXPECT_EQ(planted.error().kind, ErrorKind::invalid_data);
        EXPECT_NE(planted.error().message.find(" does not parse at line "), std::string::npos)
            << planted.error().message;
        // Each damaged text mentions an alarm with epoch 1, the handle asked for here. The answer
        // must still be invalid_data, not a removal and not not_found, because nothing in an
        // unparsable file can be named.
        const auto cancelled = cancel_alarm("beta", "1");
        ASSERT_FALSE(cancelled.ok());
        EXPECT_EQ(cancelled.error().kind, ErrorKind::invalid_data);
        // Read after both attempts, so this one comparison shows that neither the plant nor the
        // cancel rewrote the file.
        EXPECT_EQ(test::read_text(path), c.content);
        EXPECT_FALSE(any_temporary_left(pulse_dir()));
    }
}

TEST_F(PulseFileTest, EmptyOrWhitespaceOnlyFilesHoldNoAlarms) {
    // A blank file counts as an empty list, not as damage, although it is not valid JSON. The
    // second round overwrites the list that the first round planted.
    for (const std::string content : {"", " \t\r\n"}) {
        const fs::path path = pulse_file_path("blank");
        test::write_text(path, content);
        const auto snapshot = load_pulse_file(path);
        EXPECT_FALSE(snapshot.damage.has_value());
        EXPECT_TRUE(snapshot.records.empty());
        EXPECT_OK(plant_alarm("blank", 3, "m"));
        EXPECT_EQ(
            test::read_text(path),
            "[\n  {\n    \"epoch\": 3,\n    \"message\": \"m\",\n    \"purpose\": \"m\"\n  }\n]");
    }
}

TEST_F(PulseFileTest, PlantWithMoveAsideKeepsTheDamagedBytesInANewSibling) {
    const fs::path path = pulse_file_path("mend");
    std::vector<fs::path> kept;
    // The same target is damaged anew in each round, so the eight siblings pile up in one
    // directory. Rounds that fall within the same second get the same time stamp, which is when
    // the "-N" suffix is needed to keep the names apart.
    for (const auto& c : damaged_cases()) {
        SCOPED_TRACE(c.name);
        test::write_text(path, c.content);
        const auto planted = plant_alarm("mend", 3, "m", OnDamagedFile::move_aside);
        ASSERT_OK(planted);
        // The epoch is unique in the new list, since the damaged content is not carried over, so
        // the handle is the bare epoch.
        EXPECT_EQ(planted->handle, "3");
        ASSERT_TRUE(planted->damaged_moved_to.has_value());
        const fs::path sibling = *planted->damaged_moved_to;
        EXPECT_EQ(sibling.parent_path(), path.parent_path());
        // "mend.json.damaged-YYYYMMDDTHHMMSSZ", "-N" added when taken.
        const std::string name = path_to_utf8(sibling.filename());
        ASSERT_EQ(name.rfind("mend.json.damaged-", 0), 0u) << name;
        // The prefix "mend.json.damaged-" is 18 characters long and the stamp 16, which puts the T
        // at index 8 and the Z at index 15. A "-N" suffix would come after these and is not
        // checked.
        const std::string stamp = name.substr(18, 16);
        EXPECT_EQ(stamp[8], 'T') << name;
        EXPECT_EQ(stamp[15], 'Z') << name;
        EXPECT_EQ(test::read_text(sibling), c.content);
        EXPECT_EQ(
            test::read_text(path),
            "[\n  {\n    \"epoch\": 3,\n    \"message\": \"m\",\n    \"purpose\": \"m\"\n  }\n]");
        kept.push_back(sibling);
    }
    // None was written over by a later one.
    const auto cases = damaged_cases();
    // The siblings are read again after the whole loop, because the check inside it cannot see a
    // later round overwriting an earlier file. The order of kept matches the order of the cases,
    // so the index pairs them.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(test::read_text(kept[i]), cases[i].content) << cases[i].name;
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(kept[i], kept[j]);
    }
    // A file that parses is planted into as usual, nothing set aside.
    const auto again = plant_alarm("mend", 4, "n", OnDamagedFile::move_aside);
    ASSERT_OK(again);
    EXPECT_FALSE(again->damaged_moved_to.has_value());
    EXPECT_EQ(load_pulse_file(path).records, (std::vector<AlarmRecord>{{"m", 3}, {"n", 4}}));
}

TEST_F(PulseFileTest, PlantKeepsExistingElementsAsParsed) {
    const fs::path path = pulse_file_path("gamma");
    // None of these elements is an alarm, and the planter must carry them through all the same.
    // Values and member order survive (b stays before a), but the layout does not: the text is
    // written out afresh in the two-space form, and the blanks around the array are dropped.
    test::write_text(path,
                     " [3, \"s\", {\"b\": 1, \"a\": [true, null]}, {\"x\": 1, \"y\": 3, \"x\": 2},"
                     " 1.5, {}, []]\r\n");
    EXPECT_OK(plant_alarm("gamma", 5, "m"));
    // A repeated member keeps its first position and its last value.
    EXPECT_EQ(test::read_text(path),
              "[\n"
              "  3,\n"
              "  \"s\",\n"
              "  {\n"
              "    \"b\": 1,\n"
              "    \"a\": [\n"
              "      true,\n"
              "      null\n"
              "    ]\n"
              "  },\n"
              "  {\n"
              "    \"x\": 2,\n"
              "    \"y\": 3\n"
              "  },\n"
              "  1.5,\n"
              "  {},\n"
              "  [],\n"
              "  {\n"
              "    \"epoch\": 5,\n"
              "    \"message\": \"m\",\n"
              "    \"purpose\": \"m\"\n"
              "  }\n"
              "]");
}

// Epochs are signed. The minus sign has to survive both the writer and the loader's integer check.
TEST_F(PulseFileTest, NegativeEpochRoundTrips) {
    EXPECT_OK(plant_alarm("delta", -86400, "old"));
    const fs::path path = pulse_file_path("delta");
    EXPECT_NE(test::read_text(path).find("\"epoch\": -86400,\n"), std::string::npos);
    EXPECT_EQ(load_pulse_file(path).records, (std::vector<AlarmRecord>{{"old", -86400}}));
}

TEST_F(PulseFileTest, StringsAreEscapedTheJsonWay) {
    const std::string message = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f \xC3\xA9 \xE2\x82\xAC";
    EXPECT_OK(plant_alarm("eps", 1, message));
    const std::string escaped =
        "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9 \xE2\x82\xAC\"";
    const fs::path path = pulse_file_path("eps");
    EXPECT_EQ(test::read_text(path), "[\n  {\n    \"epoch\": 1,\n    \"message\": " + escaped +
                                         ",\n    \"purpose\": " + escaped + "\n  }\n]");
    // Loading gives back the unescaped message, so the writer and the reader are checked against
    // each other as well as against the fixed text.
    EXPECT_EQ(load_pulse_file(path).records, (std::vector<AlarmRecord>{{message, 1}}));
}

TEST_F(PulseFileTest, PlantGivesUpOnAFileItCannotRead) {
    // A directory in the file's place exists but cannot be read as a file;
    // the planter must not replace it with a list holding only its alarm.
    const fs::path path = pulse_file_path("held");
    // The inner directory makes the obstacle non-empty, and its survival is checked afterwards to
    // show that nothing was removed or replaced.
    fs::create_directories(path / "inner");
    const Status planted = plant_alarm("held", 1, "m");
    ASSERT_FALSE(planted.ok());
    EXPECT_NE(planted.error().message.find("cannot read "), std::string::npos)
        << planted.error().message;
    EXPECT_TRUE(fs::is_directory(path / "inner"));
    EXPECT_FALSE(any_temporary_left(pulse_dir()));
}

struct LoadCase {
    const char* name;
    std::string content;
    std::vector<AlarmRecord> expected;
};

// An element qualifies when it is an object whose epoch is an integer that fits in 64 bits and
// whose message is a string. Anything else is skipped without marking the file as damaged, so one
// odd element does not hide the alarms beside it.
TEST_F(PulseFileTest, LoadKeepsOnlyQualifyingRecords) {
    // In "four elements", 1.5 is no integer, epoch 8 has no message and 3 is no object, which
    // leaves epoch 7. In the bounds case, the values one past either end are dropped rather than
    // clamped. 7.0 and 7e0 equal 7 but are not written as integers, so they do not qualify. The
    // 300 brackets exceed the nesting limit of 128 but stand inside a string, so they do not
    // count.
    const std::vector<LoadCase> cases = {
        {"four elements",
         "[{\"epoch\": 1.5, \"message\": \"a\"}, {\"epoch\": 7, \"message\": \"b\"},"
         " {\"epoch\": 8}, 3]",
         {{"b", 7}}},
        {"trailing line feed", "[{\"epoch\": 1, \"message\": \"a\"}]\n", {{"a", 1}}},
        {"whitespace around", " \t\r\n[{\"message\": \"a\", \"epoch\": 1}] \t\r\n", {{"a", 1}}},
        {"empty file", "", {}},
        {"integer bounds",
         "[{\"epoch\": 9223372036854775807, \"message\": \"max\"},"
         " {\"epoch\": 9223372036854775808, \"message\": \"over\"},"
         " {\"epoch\": -9223372036854775808, \"message\": \"min\"},"
         " {\"epoch\": -9223372036854775809, \"message\": \"under\"}]",
         {{"max", INT64_MAX}, {"min", INT64_MIN}}},
        {"fraction or exponent",
         "[{\"epoch\": 7.0, \"message\": \"a\"}, {\"epoch\": 7e0, \"message\": \"b\"},"
         " {\"epoch\": 7, \"message\": \"c\"}]",
         {{"c", 7}}},
        {"wrong kinds",
         "[{\"epoch\": \"7\", \"message\": \"a\"}, {\"epoch\": 7, \"message\": 7},"
         " {\"epoch\": null, \"message\": \"c\"}, [7, \"d\"]]",
         {}},
        {"repeated member takes the last value",
         "[{\"epoch\": 1, \"message\": \"a\", \"epoch\": 2, \"purpose\": \"p\"}]",
         {{"a", 2}}},
        {"brackets inside strings do not nest",
         "[{\"epoch\": 1, \"message\": \"" + std::string(300, '[') + "\\\"{{\"}]",
         {{std::string(300, '[') + "\"{{", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = pulse_file_path("load");
        test::write_text(path, c.content);
        const auto snapshot = load_pulse_file(path);
        EXPECT_EQ(snapshot.records, c.expected);
        EXPECT_FALSE(snapshot.damage.has_value());
        EXPECT_EQ(snapshot.modified, platform::last_write_time(path));
        // Without this, the comparison above would also pass if both sides held no time at all.
        EXPECT_TRUE(snapshot.modified.has_value());
    }
}

TEST_F(PulseFileTest, NestingDeeperThan128LevelsIsUnreadable) {
    // The outer array is the first level; the nested value adds the rest.
    const auto text_with_depth = [](int depth) {
        const int inner = depth - 1;
        return "[{\"epoch\": 1, \"message\": \"a\"}, " + std::string(inner, '[') +
               std::string(inner, ']') + "]";
    };
    const fs::path path = pulse_file_path("deep");
    test::write_text(path, text_with_depth(128));
    EXPECT_EQ(load_pulse_file(path).records, (std::vector<AlarmRecord>{{"a", 1}}));
    test::write_text(path, text_with_depth(129));
    const auto deeper = load_pulse_file(path);
    EXPECT_TRUE(deeper.records.empty());
    ASSERT_TRUE(deeper.damage.has_value());
    EXPECT_NE(deeper.damage->reason.find("deeper than 128"), std::string::npos);
}

// An absent time is what tells a missing file from an empty one: both have no records, but the
// empty file has a modification time.
TEST_F(PulseFileTest, LoadOfMissingFileHasNoTime) {
    const auto snapshot = load_pulse_file(pulse_dir() / "missing.json");
    EXPECT_TRUE(snapshot.records.empty());
    EXPECT_FALSE(snapshot.modified.has_value());
}

// Saving leaves out the purpose member that planting writes. A list that has been through a save
// therefore differs in its bytes from a freshly planted one, although both load to the same
// records.
TEST_F(PulseFileTest, SaveWritesTheShortForm) {
    const fs::path path = pulse_file_path("save");
    save_pulse_file(path, {});
    EXPECT_EQ(test::read_text(path), "[]");

    save_pulse_file(path, {{"one", 1}, {"two", -2}});
    const std::string text = test::read_text(path);
    EXPECT_EQ(text,
              "[\n"
              "  {\n"
              "    \"epoch\": 1,\n"
              "    \"message\": \"one\"\n"
              "  },\n"
              "  {\n"
              "    \"epoch\": -2,\n"
              "    \"message\": \"two\"\n"
              "  }\n"
              "]");
    EXPECT_EQ(text, pulse_file_text({{"one", 1}, {"two", -2}}));
    EXPECT_EQ(text.find("purpose"), std::string::npos);
    EXPECT_FALSE(any_temporary_left(pulse_dir()));
}

TEST_F(PulseFileTest, SaveWithoutParentUsesTheCurrentDirectory) {
    // The current directory belongs to the whole process, so it is put back before the checks at
    // the end. The results are read into strings first and the checks use absolute paths, so they
    // do not depend on it.
    const fs::path previous = fs::current_path();
    fs::current_path(home_.root());
    // A bare file name has an empty parent path. The temporary file and the target must then both
    // land in the current directory.
    save_pulse_file("plain.json", {{"m", 4}});
    const std::string written = test::read_text(home_.root() / "plain.json");

    // A non-empty directory in the target's place makes the rename fail,
    // which leaves the temporary file where it was written.
    fs::create_directories(home_.root() / "blocked.json" / "inner");
    save_pulse_file("blocked.json", {{"m", 4}});
    const std::string left = test::read_text(home_.root() / "blocked.json.tmp");
    fs::current_path(previous);

    EXPECT_EQ(written, pulse_file_text({{"m", 4}}));
    EXPECT_FALSE(fs::exists(home_.root() / "plain.json.tmp"));
    EXPECT_EQ(left, pulse_file_text({{"m", 4}}));
    EXPECT_TRUE(fs::is_directory(home_.root() / "blocked.json" / "inner"));
}

// A replacement writes the temporary file first and renames it over the target afterwards. If the
// first step fails, as it does here for want of a directory, the old content must remain and the
// error must be reported.
TEST_F(PulseFileTest, ReplaceFileLeavesTargetUntouchedWhenTheTemporaryCannotBeWritten) {
    const fs::path target = home_.root() / "target.json";
    test::write_text(target, "old");
    EXPECT_FALSE(
        replace_file(target, home_.root() / "no-such-dir" / "target.json.tmp", "new").ok());
    EXPECT_EQ(test::read_text(target), "old");

    EXPECT_OK(replace_file(target, home_.root() / "target.json.tmp", "new"));
    EXPECT_EQ(test::read_text(target), "new");
    EXPECT_FALSE(fs::exists(home_.root() / "target.json.tmp"));
}

TEST_F(PulseFileTest, ReplacementTimesOnlyMoveForward) {
    // Listeners see plants only through a changed time. A file-system clock
    // coarser than the pace of replacements, or one set back, must not give
    // a replacement a time the file already had.
    const fs::path target = home_.root() / "rapid.json";
    const fs::path temporary = home_.root() / "rapid.json.tmp";
    test::write_text(target, "old");
    // With the target dated an hour ahead, the clock alone would give each replacement an earlier
    // time than the file already has. The replacement has to set a later one itself.
    const auto ahead = fs::file_time_type::clock::now() + std::chrono::hours(1);
    fs::last_write_time(target, ahead);

    std::vector<fs::file_time_type> times = {ahead};
    for (int i = 0; i < 10; ++i) {
        EXPECT_OK(replace_file(target, temporary, std::to_string(i)));
        times.push_back(fs::last_write_time(target));
    }
    EXPECT_EQ(test::read_text(target), "9");
    // Each time must be strictly later than the one before, starting with the first replacement
    // against the time set by hand. Equal times would fail too, since a listener could not tell
    // them apart.
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << i;
}

TEST_F(PulseFileTest, WriteBackWithoutNewPlantsEqualsSave) {
    const fs::path path = pulse_file_path("wb");
    EXPECT_OK(plant_alarm("wb", 1, "due"));
    EXPECT_OK(plant_alarm("wb", 99999999999, "later"));
    test::write_text(path, test::read_text(path));  // same content, plain write

    // The arguments are the path, the records the listener still holds, and the records that just
    // fired. The surviving alarm was planted with a purpose and comes back in the short form,
    // exactly as a save would write it.
    const auto cache =
        write_back_after_firing(path, {{"later", 99999999999}}, {{"due", 1}}).records;
    EXPECT_EQ(cache, (std::vector<AlarmRecord>{{"later", 99999999999}}));
    EXPECT_EQ(test::read_text(path), pulse_file_text({{"later", 99999999999}}));

    const auto emptied = write_back_after_firing(path, {}, {{"later", 99999999999}});
    EXPECT_TRUE(emptied.records.empty());
    EXPECT_EQ(test::read_text(path), "[]");
    // The returned time is that of the file just written, so a caller that keeps it does not
    // mistake its own write for a new plant.
    EXPECT_EQ(emptied.modified, platform::last_write_time(path));
}

TEST_F(PulseFileTest, WriteBackKeepsAlarmsPlantedSinceTheLoad) {
    const fs::path path = pulse_file_path("wb");
    EXPECT_OK(plant_alarm("wb", 1, "due"));
    EXPECT_OK(plant_alarm("wb", 1, "due"));
    EXPECT_OK(plant_alarm("wb", 50, "kept"));
    const auto loaded = load_pulse_file(path).records;  // the listener's cache
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_OK(plant_alarm("wb", 2, "planted meanwhile"));

    // The duplicate fired once only: one occurrence is removed per firing.
    const auto cache =
        write_back_after_firing(path, {{"due", 1}, {"kept", 50}}, {{"due", 1}}).records;
    const std::vector<AlarmRecord> expected = {{"due", 1}, {"kept", 50}, {"planted meanwhile", 2}};
    EXPECT_EQ(cache, expected);
    EXPECT_EQ(test::read_text(path), pulse_file_text(expected));
}

// With no file to read again, the caller's own list is the best record left, so it is written as
// it is. The fired alarm is not in it and does not come back.
TEST_F(PulseFileTest, WriteBackOverAMissingFileWritesTheRemainingRecords) {
    const fs::path path = pulse_file_path("wb");
    const std::vector<AlarmRecord> remaining = {{"r", 9}};
    EXPECT_EQ(write_back_after_firing(path, remaining, {{"f", 1}}).records, remaining);
    EXPECT_EQ(test::read_text(path), pulse_file_text(remaining));
}

// When the file no longer parses, the caller gets its own remaining records back along with the
// damage, so it can go on with what it has in memory. The unchanged time and content show that
// nothing was written.
TEST_F(PulseFileTest, WriteBackNeverReplacesAFileThatNoLongerParses) {
    const fs::path path = pulse_file_path("wb");
    const std::vector<AlarmRecord> remaining = {{"r", 9}};
    for (const auto& c : damaged_cases()) {
        SCOPED_TRACE(c.name);
        test::write_text(path, c.content);
        const auto before = platform::last_write_time(path);
        const auto written = write_back_after_firing(path, remaining, {{"f", 1}});
        EXPECT_EQ(written.records, remaining);
        EXPECT_TRUE(written.damage.has_value());
        EXPECT_EQ(written.modified, before);
        EXPECT_EQ(test::read_text(path), c.content);
    }
}

TEST_F(PulseFileTest, CancelRemovesTheNamedAlarmAndKeepsEverythingElse) {
    const fs::path path = pulse_file_path("cancel");
    // Elements that do not qualify have no handle and stay where they are.
    test::write_text(path,
                     "[{\"epoch\": 10, \"message\": \"one\", \"purpose\": \"one\"}, 7,"
                     " {\"epoch\": 20, \"message\": \"two\"},"
                     " {\"epoch\": 30, \"message\": \"three\", \"note\": \"x\"}]");
    // The bare epoch is enough here because no other alarm has epoch 20.
    const auto removed = cancel_alarm("cancel", "20");
    ASSERT_OK(removed);
    EXPECT_EQ(removed->record, (AlarmRecord{"two", 20}));
    // The result carries the full form, epoch and hash, even though the short form was asked for.
    EXPECT_EQ(removed->handle, "20-" + alarm_hash("two"));
    EXPECT_EQ(test::read_text(path),
              "[\n"
              "  {\n"
              "    \"epoch\": 10,\n"
              "    \"message\": \"one\",\n"
              "    \"purpose\": \"one\"\n"
              "  },\n"
              "  7,\n"
              "  {\n"
              "    \"epoch\": 30,\n"
              "    \"message\": \"three\",\n"
              "    \"note\": \"x\"\n"
              "  }\n"
              "]");
    // Only the named element goes. The number 7, which has no handle, is still there at the end,
    // and the cancels need not follow file order.
    ASSERT_OK(cancel_alarm("cancel", "30-" + alarm_hash("three")));
    ASSERT_OK(cancel_alarm("cancel", "10"));
    EXPECT_EQ(test::read_text(path), "[\n  7\n]");
    EXPECT_FALSE(any_temporary_left(pulse_dir()));
}

TEST_F(PulseFileTest, CancelOfAMissingAlarmFailsAndWritesNothing) {
    const fs::path path = pulse_file_path("none");
    const auto without_file = cancel_alarm("none", "5");
    ASSERT_FALSE(without_file);
    EXPECT_EQ(without_file.error().kind, ErrorKind::not_found);
    // The overload taking an error code does not throw. The check shows that cancelling in a list
    // that has no file does not create one.
    std::error_code ignored;
    EXPECT_FALSE(fs::exists(path, ignored));

    ASSERT_OK(plant_alarm("none", 5, "only"));
    const std::string before = test::read_text(path);
    const auto beyond = cancel_alarm("none", "6");
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().kind, ErrorKind::not_found);
    EXPECT_EQ(test::read_text(path), before);

    // A file that is not a list of alarms is left for a person to look at.
    test::write_text(path, "{garbage");
    EXPECT_FALSE(cancel_alarm("none", "5"));
    EXPECT_EQ(test::read_text(path), "{garbage");
}

// Plants and cancels from two threads at once: every cancel takes exactly
// one alarm, and no plant is lost or cancelled alarm revived.
TEST_F(PulseFileTest, CancelsAndPlantsSideBySideLoseNothing) {
    // Initial alarms use epochs 1000 to 1019 and planted ones 5000 to 5019. All differ, so a bare
    // epoch names one alarm however the two threads interleave.
    constexpr int k_initial = 20;
    constexpr int k_planted = 20;
    constexpr int k_cancelled = 15;
    for (int i = 0; i < k_initial; ++i) ASSERT_OK(plant_alarm("busy", 1000 + i, "initial"));
    std::thread planter([] {
        for (int i = 0; i < k_planted; ++i) EXPECT_OK(plant_alarm("busy", 5000 + i, "planted"));
    });
    std::vector<AlarmRecord> cancelled;
    for (int i = 0; i < k_cancelled; ++i) {
        auto removed = cancel_alarm("busy", std::to_string(1000 + i));
        ASSERT_OK(removed);
        cancelled.push_back(removed->record);
    }
    planter.join();

    const auto left = load_pulse_file(pulse_file_path("busy")).records;
    // 20 + 20 - 15 leaves 25 alarms. A read and write that were not done as one step under the
    // lock could drop a plant or bring back a cancelled alarm, and this count or the checks below
    // would show it.
    ASSERT_EQ(left.size(), static_cast<std::size_t>(k_initial + k_planted - k_cancelled));
    // Each handle took its own alarm.
    for (int i = 0; i < k_cancelled; ++i)
        EXPECT_EQ(cancelled[i], (AlarmRecord{"initial", 1000 + i}));
    int planted_left = 0;
    for (const auto& record : left) {
        if (record.message == "planted") ++planted_left;
        // Epochs 1000 to 1014 were cancelled, so anything below 1015 would be a cancelled alarm
        // that came back.
        EXPECT_GE(record.epoch, 1000 + k_cancelled);
    }
    EXPECT_EQ(planted_left, k_planted);
}

TEST_F(PulseFileTest, LinksPlantedAtTheTemporaryAndTheLockAreNeverWrittenThrough) {
    const fs::path victim = home_.root() / "victim";
    test::write_text(victim, "precious");
    const fs::path target = pulse_file_path("alpha");
    // Both links are made before the first plant and lead to the same file. Opening either name
    // for writing in the usual way would follow the link and change that file.
    for (const fs::path& at : {temporary_sibling(target), lock_sibling(target)}) {
        std::error_code ec;
        fs::create_symlink(victim, at, ec);
        if (ec) GTEST_SKIP() << "this system cannot make links here: " << ec.message();
    }
    (void)plant_alarm("alpha", 10, "first");

    EXPECT_EQ(test::read_text(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(lock_sibling(target)));
    // symlink_status looks at the link itself, whereas a plain exists would follow it. This way a
    // link left at the temporary name is seen even if it leads nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_sibling(target))));
    EXPECT_EQ(load_pulse_file(target).records, (std::vector<AlarmRecord>{{"first", 10}}));
}

// Handles come from the alarm itself: the same text names the same alarm
// whatever fires or is cancelled before it, and never another one.
TEST_F(PulseFileTest, HandlesNameOneAlarmAcrossFiresAndCancels) {
    const fs::path path = pulse_file_path("handles");
    ASSERT_OK(plant_alarm("handles", 100, "first"));
    ASSERT_OK(plant_alarm("handles", 200, "second"));
    ASSERT_OK(plant_alarm("handles", 300, "third"));
    ASSERT_OK(plant_alarm("handles", 300, "fourth"));  // same epoch
    ASSERT_OK(plant_alarm("handles", 300, "fourth"));  // identical repeat
    const auto planted_last = plant_alarm("handles", 400, "fifth", OnDamagedFile::refuse);
    ASSERT_OK(planted_last);
    EXPECT_EQ(planted_last->handle, "400");

    const std::string third = "300-" + alarm_hash("third");
    const std::string fourth = "300-" + alarm_hash("fourth");
    // The handle is the bare epoch where it is unique and the epoch with the message hash where it
    // is shared. The second of two identical alarms gets "-2", since epoch and hash cannot tell
    // them apart.
    EXPECT_EQ(alarm_handles(load_pulse_file(path).records),
              (std::vector<std::string>{"100", "200", third, fourth, fourth + "-2", "400"}));
    EXPECT_EQ(alarm_hash("third").size(), 6u);
    EXPECT_NE(alarm_hash("third"), alarm_hash("fourth"));

    // What `wyx pulse` printed for a unique epoch; what `wyx alarms` shows.
    const auto planted = plant_alarm("handles", 500, "sixth", OnDamagedFile::refuse);
    ASSERT_OK(planted);
    EXPECT_EQ(planted->handle, "500");

    // The first alarm fires, the second is cancelled: every other handle
    // still names its own alarm.
    const auto fired = write_back_after_firing(path, {}, {{"first", 100}});
    ASSERT_FALSE(fired.damage.has_value());
    ASSERT_OK(cancel_alarm("handles", "200"));
    const auto records = load_pulse_file(path).records;
    // Looks up a handle in the snapshot taken above. find_alarm gives an index into that same
    // list, so the index must not be used on a list loaded at another time.
    const auto named = [&](const std::string& handle) -> std::optional<AlarmRecord> {
        const auto index = find_alarm(records, handle);
        if (!index) return std::nullopt;
        return records[*index];
    };
    EXPECT_EQ(named(third), (AlarmRecord{"third", 300}));
    EXPECT_EQ(named(fourth), (AlarmRecord{"fourth", 300}));
    EXPECT_EQ(named(fourth + "-2"), (AlarmRecord{"fourth", 300}));
    EXPECT_EQ(named("500"), (AlarmRecord{"sixth", 500}));
    EXPECT_EQ(named("400"), (AlarmRecord{"fifth", 400}));
    // Gone alarms name nothing; a position is no handle of another alarm.
    for (const std::string gone : {"100", "200", "2", "1"}) {
        const auto index = find_alarm(records, gone);
        ASSERT_FALSE(index) << gone;
        EXPECT_EQ(index.error().kind, ErrorKind::not_found) << gone;
    }

    // A bare epoch that names several alarms is refused, naming them all,
    // and the file is not touched.
    const std::string before = test::read_text(path);
    const auto ambiguous = cancel_alarm("handles", "300");
    ASSERT_FALSE(ambiguous);
    // An ambiguous epoch has a different error kind from a missing alarm, so a caller can tell
    // "say which one" from "there is none".
    EXPECT_EQ(ambiguous.error().kind, ErrorKind::other);
    for (const auto& full : {third, fourth, fourth + "-2"}) {
        EXPECT_NE(ambiguous.error().message.find(full), std::string::npos)
            << ambiguous.error().message;
    }
    EXPECT_EQ(test::read_text(path), before);

    // The full form takes exactly its alarm; the short one once it is unique.
    const auto took = cancel_alarm("handles", third);
    ASSERT_OK(took);
    EXPECT_EQ(took->record, (AlarmRecord{"third", 300}));
    EXPECT_EQ(cancel_alarm("handles", third).error().kind, ErrorKind::not_found);
    // With "third" gone, two identical "fourth" alarms share epoch 300. Taking the repeat leaves
    // one, so the bare "300" works again from here on.
    ASSERT_OK(cancel_alarm("handles", fourth + "-2"));
    EXPECT_EQ(alarm_handles(load_pulse_file(path).records),
              (std::vector<std::string>{"300", "400", "500"}));
    const auto short_form = cancel_alarm("handles", "300");
    ASSERT_OK(short_form);
    EXPECT_EQ(short_form->handle, fourth);
}

// A handle is an epoch that fits in 64 bits, optionally followed by a hyphen and exactly six
// lower-case hex digits, and after those optionally by a hyphen and a number.
TEST_F(PulseFileTest, HandleTextIsCheckedBeforeAnyLookUp) {
    for (const std::string good :
         {"0", "-5", "1767225600", "1767225600-0a1b2c", "-5-ffffff-2", "9223372036854775807"}) {
        EXPECT_TRUE(is_alarm_handle(good)) << good;
    }
    for (const std::string bad :
         {"", "-", "one", "1.5", "12-abc", "12-0A1B2C", "12-0a1b2c-", "12-0a1b2c-x", "12-0a1b2cd",
          "9223372036854775808", " 12", "12 "}) {
        EXPECT_FALSE(is_alarm_handle(bad)) << bad;
        // The list holds an alarm with epoch 12, which many of the bad texts begin with. The error
        // must be invalid_input and not a match or not_found, so the text is rejected as a whole
        // before its leading digits are used.
        const auto found = find_alarm({{"m", 12}}, bad);
        ASSERT_FALSE(found) << bad;
        EXPECT_EQ(found.error().kind, ErrorKind::invalid_input) << bad;
    }
}

TEST_F(PulseFileTest, PulseFileIdsAreTheIdsOfPulseFilesOnly) {
    ASSERT_OK(plant_alarm("b", 1, "x"));  // leaves its lock file beside it
    // An id may itself end in ".json": the file is then "a.json.json", and only the last ".json"
    // is taken off to get the id back.
    ASSERT_OK(plant_alarm("a.json", 2, "y"));
    const fs::path dir = pulse_dir();
    for (const char* sibling :
         {"c.json.lock", "d.json.tmp", "e.json.damaged-20261218T000000Z", ".json", "f.txt"}) {
        ASSERT_OK(platform::write_file(dir / sibling, "[]"));
    }
    fs::create_directory(dir / "g.json");
    // Left out are names that do not end in ".json", the name with nothing before ".json", and the
    // directory "g.json". The ids come out sorted, although "b" was planted first and
    // directory_iterator promises no order.
    EXPECT_EQ(pulse_file_ids(), (std::vector<std::string>{"a.json", "b"}));
}

}  // namespace
}  // namespace vqs
