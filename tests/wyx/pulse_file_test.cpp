// Pulse files: the written form, what readers accept, replace-by-rename,
// planting, and the locked write-back after firing.
#include "wyx/new_alarm/pulse_file.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/wyxery/home.hpp"
#include "harness/test_home.hpp"
#include "platform/fs.hpp"

namespace vqs {
namespace {

namespace fs = std::filesystem;

class PulseFileTest : public ::testing::Test {
protected:
    test::TestHome home_;

    static bool any_temporary_left(const fs::path& directory) {
        for (const auto& entry : fs::directory_iterator(directory)) {
            if (entry.path().extension() == ".tmp") return true;
        }
        return false;
    }
};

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
    const auto loaded = load_pulse_file(pulse_file_path("alpha"));
    EXPECT_EQ(loaded.records, (std::vector<AlarmRecord>{{"first", 10}, {"second", 5}}));
}

TEST_F(PulseFileTest, PlantReplacesContentThatIsNotAnArray) {
    const std::vector<std::string> contents = {
        "{\"epoch\": 1, \"message\": \"x\"}",  // an object, not an array
        "not json",
        "[1, 2",
        "[] x",
        "\xEF\xBB\xBF[]",  // byte-order mark
        "[\"\xFF\"]",      // invalid UTF-8
        "",
    };
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        const fs::path path = pulse_file_path("beta");
        test::write_text(path, content);
        EXPECT_OK(plant_alarm("beta", 3, "m"));
        EXPECT_EQ(
            test::read_text(path),
            "[\n  {\n    \"epoch\": 3,\n    \"message\": \"m\",\n    \"purpose\": \"m\"\n  }\n]");
    }
}

TEST_F(PulseFileTest, PlantKeepsExistingElementsAsParsed) {
    const fs::path path = pulse_file_path("gamma");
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
    EXPECT_EQ(load_pulse_file(path).records, (std::vector<AlarmRecord>{{message, 1}}));
}

TEST_F(PulseFileTest, PlantGivesUpOnAFileItCannotRead) {
    // A directory in the file's place exists but cannot be read as a file;
    // the planter must not replace it with a list holding only its alarm.
    const fs::path path = pulse_file_path("held");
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

TEST_F(PulseFileTest, LoadKeepsOnlyQualifyingRecords) {
    const std::vector<LoadCase> cases = {
        {"four elements",
         "[{\"epoch\": 1.5, \"message\": \"a\"}, {\"epoch\": 7, \"message\": \"b\"},"
         " {\"epoch\": 8}, 3]",
         {{"b", 7}}},
        {"trailing line feed", "[{\"epoch\": 1, \"message\": \"a\"}]\n", {{"a", 1}}},
        {"whitespace around", " \t\r\n[{\"message\": \"a\", \"epoch\": 1}] \t\r\n", {{"a", 1}}},
        {"trailing text", "[{\"epoch\": 1, \"message\": \"a\"}]x", {}},
        {"second value", "[{\"epoch\": 1, \"message\": \"a\"}] []", {}},
        {"byte-order mark", "\xEF\xBB\xBF[{\"epoch\": 1, \"message\": \"a\"}]", {}},
        {"NUL after the JSON text",
         std::string("[{\"epoch\": 1, \"message\": \"a\"}]\0 x", 33),
         {}},
        {"NUL after the JSON text alone",
         std::string("[{\"epoch\": 1, \"message\": \"a\"}]\0", 31),
         {}},
        {"NUL inside the JSON text", std::string("[{\"epoch\": 1,\0 \"message\": \"a\"}]", 32), {}},
        {"object at top", "{\"epoch\": 1, \"message\": \"a\"}", {}},
        {"invalid UTF-8", "[{\"epoch\": 1, \"message\": \"\xC0\xAF\"}]", {}},
        {"lone surrogate escape", "[{\"epoch\": 1, \"message\": \"\\ud800\"}]", {}},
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
        EXPECT_EQ(snapshot.modified, platform::last_write_time(path));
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
    EXPECT_TRUE(load_pulse_file(path).records.empty());
}

TEST_F(PulseFileTest, LoadOfMissingFileHasNoTime) {
    const auto snapshot = load_pulse_file(pulse_dir() / "missing.json");
    EXPECT_TRUE(snapshot.records.empty());
    EXPECT_FALSE(snapshot.modified.has_value());
}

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
    const fs::path previous = fs::current_path();
    fs::current_path(home_.root());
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
    const auto ahead = fs::file_time_type::clock::now() + std::chrono::hours(1);
    fs::last_write_time(target, ahead);

    std::vector<fs::file_time_type> times = {ahead};
    for (int i = 0; i < 10; ++i) {
        EXPECT_OK(replace_file(target, temporary, std::to_string(i)));
        times.push_back(fs::last_write_time(target));
    }
    EXPECT_EQ(test::read_text(target), "9");
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << i;
}

TEST_F(PulseFileTest, WriteBackWithoutNewPlantsEqualsSave) {
    const fs::path path = pulse_file_path("wb");
    EXPECT_OK(plant_alarm("wb", 1, "due"));
    EXPECT_OK(plant_alarm("wb", 99999999999, "later"));
    test::write_text(path, test::read_text(path));  // same content, plain write

    const auto cache =
        write_back_after_firing(path, {{"later", 99999999999}}, {{"due", 1}}).records;
    EXPECT_EQ(cache, (std::vector<AlarmRecord>{{"later", 99999999999}}));
    EXPECT_EQ(test::read_text(path), pulse_file_text({{"later", 99999999999}}));

    const auto emptied = write_back_after_firing(path, {}, {{"later", 99999999999}});
    EXPECT_TRUE(emptied.records.empty());
    EXPECT_EQ(test::read_text(path), "[]");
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

TEST_F(PulseFileTest, WriteBackOverAnUnusableFileWritesTheRemainingRecords) {
    const fs::path path = pulse_file_path("wb");
    const std::vector<AlarmRecord> remaining = {{"r", 9}};
    for (const bool missing : {true, false}) {
        SCOPED_TRACE(missing ? "missing" : "not JSON");
        if (missing) {
            fs::remove(path);
        } else {
            test::write_text(path, "{garbage");
        }
        EXPECT_EQ(write_back_after_firing(path, remaining, {{"f", 1}}).records, remaining);
        EXPECT_EQ(test::read_text(path), pulse_file_text(remaining));
    }
}

TEST_F(PulseFileTest, CancelRemovesTheNumberedAlarmAndKeepsEverythingElse) {
    const fs::path path = pulse_file_path("cancel");
    // Elements that do not qualify are not numbered and stay where they are.
    test::write_text(path,
                     "[{\"epoch\": 10, \"message\": \"one\", \"purpose\": \"one\"}, 7,"
                     " {\"epoch\": 20, \"message\": \"two\"},"
                     " {\"epoch\": 30, \"message\": \"three\", \"note\": \"x\"}]");
    const auto removed = cancel_alarm("cancel", 1);
    ASSERT_OK(removed);
    EXPECT_EQ(*removed, (AlarmRecord{"two", 20}));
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
    ASSERT_OK(cancel_alarm("cancel", 0));
    ASSERT_OK(cancel_alarm("cancel", 0));
    EXPECT_EQ(test::read_text(path), "[\n  7\n]");
    EXPECT_FALSE(any_temporary_left(pulse_dir()));
}

TEST_F(PulseFileTest, CancelOfAMissingAlarmFailsAndWritesNothing) {
    const fs::path path = pulse_file_path("none");
    const auto without_file = cancel_alarm("none", 0);
    ASSERT_FALSE(without_file);
    EXPECT_EQ(without_file.error().kind, ErrorKind::not_found);
    std::error_code ignored;
    EXPECT_FALSE(fs::exists(path, ignored));

    ASSERT_OK(plant_alarm("none", 5, "only"));
    const std::string before = test::read_text(path);
    const auto beyond = cancel_alarm("none", 1);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().kind, ErrorKind::not_found);
    EXPECT_EQ(test::read_text(path), before);

    // A file that is not a list of alarms is left for a person to look at.
    test::write_text(path, "{garbage");
    EXPECT_FALSE(cancel_alarm("none", 0));
    EXPECT_EQ(test::read_text(path), "{garbage");
}

// Plants and cancels from two threads at once: every cancel takes exactly
// one alarm, and no plant is lost or cancelled alarm revived.
TEST_F(PulseFileTest, CancelsAndPlantsSideBySideLoseNothing) {
    constexpr int k_initial = 20;
    constexpr int k_planted = 20;
    constexpr int k_cancelled = 15;
    for (int i = 0; i < k_initial; ++i) ASSERT_OK(plant_alarm("busy", 1000 + i, "initial"));
    std::thread planter([] {
        for (int i = 0; i < k_planted; ++i) EXPECT_OK(plant_alarm("busy", 5000 + i, "planted"));
    });
    std::vector<AlarmRecord> cancelled;
    for (int i = 0; i < k_cancelled; ++i) {
        auto removed = cancel_alarm("busy", 0);
        ASSERT_OK(removed);
        cancelled.push_back(*removed);
    }
    planter.join();

    const auto left = load_pulse_file(pulse_file_path("busy")).records;
    ASSERT_EQ(left.size(), static_cast<std::size_t>(k_initial + k_planted - k_cancelled));
    // The first alarm in file order was taken each time: the initial ones.
    for (int i = 0; i < k_cancelled; ++i)
        EXPECT_EQ(cancelled[i], (AlarmRecord{"initial", 1000 + i}));
    int planted_left = 0;
    for (const auto& record : left) {
        if (record.message == "planted") ++planted_left;
        EXPECT_GE(record.epoch, 1000 + k_cancelled);
    }
    EXPECT_EQ(planted_left, k_planted);
}

TEST_F(PulseFileTest, LinksPlantedAtTheTemporaryAndTheLockAreNeverWrittenThrough) {
    const fs::path victim = home_.root() / "victim";
    test::write_text(victim, "precious");
    const fs::path target = pulse_file_path("alpha");
    for (const fs::path& at : {temporary_sibling(target), lock_sibling(target)}) {
        std::error_code ec;
        fs::create_symlink(victim, at, ec);
        if (ec) GTEST_SKIP() << "this system cannot make links here: " << ec.message();
    }
    (void)plant_alarm("alpha", 10, "first");

    EXPECT_EQ(test::read_text(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(lock_sibling(target)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_sibling(target))));
    EXPECT_EQ(load_pulse_file(target).records, (std::vector<AlarmRecord>{{"first", 10}}));
}

}  // namespace
}  // namespace vqs
