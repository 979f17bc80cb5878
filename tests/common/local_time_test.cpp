// The local time stamps: the zone label, the ISO form with its offset, and
// the present local time with its label.
#include "common/wyxery/local_time.hpp"

#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/now.hpp"
#include "platform/clock.hpp"

namespace vqs {
namespace {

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
