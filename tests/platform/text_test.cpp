// UTF-8 decoding and validation, path conversion, Unicode trimming, the
// byte-order mark, ASCII case folding and the JSON nesting scan
// (support/text.hpp), tested here because the platform layer is what
// depends on them most.
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/text.hpp"

namespace vqs {
namespace {

// A view carries its own length, so a row can hold an embedded NUL. A failing row is reported by
// name, since malformed bytes would not print readably.
struct Utf8Case {
    const char* name;
    std::string_view bytes;
    bool valid;
};

TEST(TextTest, IsValidUtf8AcceptsWellFormedAndRejectsMalformedSequences) {
    using namespace std::string_view_literals;
    // The rows sit on both sides of the limits of UTF-8: ED 9F BF is U+D7FF and passes, while ED
    // A0 80 would be U+D800 and fails; F4 8F BF BF is U+10FFFF, while F4 90 80 80 would be
    // 0x110000. The sv suffix keeps "a\0b" at three bytes, where a view made from a plain literal
    // would stop at the NUL.
    const Utf8Case cases[] = {
        {"empty", ""sv, true},
        {"ascii", "hello"sv, true},
        {"embedded NUL", "a\0b"sv, true},
        {"two-byte e-acute", "\xC3\xA9"sv, true},
        {"three-byte euro", "\xE2\x82\xAC"sv, true},
        {"four-byte emoji", "\xF0\x9F\x98\x80"sv, true},
        {"largest code point U+10FFFF", "\xF4\x8F\xBF\xBF"sv, true},
        {"last before surrogates U+D7FF", "\xED\x9F\xBF"sv, true},
        {"lone continuation byte", "\x80"sv, false},
        {"overlong slash (2 bytes)", "\xC0\xAF"sv, false},
        {"overlong NUL (2 bytes)", "\xC0\x80"sv, false},
        {"overlong (3 bytes)", "\xE0\x80\xAF"sv, false},
        {"overlong (4 bytes)", "\xF0\x80\x80\xAF"sv, false},
        {"high surrogate U+D800", "\xED\xA0\x80"sv, false},
        {"low surrogate U+DFFF", "\xED\xBF\xBF"sv, false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80"sv, false},
        {"truncated two-byte at end", "abc\xC3"sv, false},
        {"truncated four-byte", "\xF0\x9F\x98"sv, false},
        {"continuation replaced by ASCII", "\xE2\x28\xA1"sv, false},
        {"invalid byte 0xFF", "a\xFF"sv, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    }
}

TEST(TextTest, PathRoundTripKeepsNonAsciiNames) {
    // The third name holds a separator, so the round trip must give back the slash as written, not
    // just the bytes beyond ASCII.
    for (const std::string text : {"plain.txt", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC/dir",
                                   "emoji-\xF0\x9F\x98\x80.json"}) {
        EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
    }
}

TEST(TextTest, PathFromUtf8JoinsLikeAnyPath) {
    // The literal is split after \xBC because a hex escape takes in all the hex digits that
    // follow: written in one piece, "\xBCber" would be read as \xBCbe and then r.
    const auto joined = path_from_utf8("base") / path_from_utf8(
                                                     "\xC3\xBC"
                                                     "ber");
    EXPECT_EQ(joined.filename(), path_from_utf8("\xC3\xBC"
                                                "ber"));
    EXPECT_EQ(path_to_utf8(joined.filename()),
              "\xC3\xBC"
              "ber");
}

// Two expected results for one input: both has white space removed at the two ends, start at the
// front alone.
struct TrimCase {
    std::string_view input;
    std::string_view both;
    std::string_view start;
};

TEST(TextTest, TrimUnicodeSpaceRemovesAsciiAndOtherWhiteSpace) {
    // Trimming has to take off whole sequences, from the back as well. With U+3000 on either side
    // of abc the input is 3 + 3 + 3 bytes: both keeps the middle three, start keeps the last six.
    const TrimCase cases[] = {
        {"", "", ""},
        {"   ", "", ""},
        {"abc", "abc", "abc"},
        {" \t\r\nabc \n", "abc", "abc \n"},
        // U+3000 ideographic space and U+00A0 no-break space.
        {"\xE3\x80\x80"
         "abc"
         "\xE3\x80\x80",
         "abc", "abc\xE3\x80\x80"},
        {"\xC2\xA0x y\xC2\xA0", "x y", "x y\xC2\xA0"},
        // U+2003 em space, U+2028 line separator.
        {"\xE2\x80\x83"
         "a"
         "\xE2\x80\xA8",
         "a", "a\xE2\x80\xA8"},
        // Interior white space stays; a non-space multibyte character ends trimming.
        {" \xC3\xA9 \xC3\xA9 ", "\xC3\xA9 \xC3\xA9", "\xC3\xA9 \xC3\xA9 "},
        // U+200B zero width space is not White_Space.
        {"\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode_space(c.input), c.both) << "input: " << c.input;
        EXPECT_EQ(trim_unicode_space_start(c.input), c.start) << "input: " << c.input;
    }
}

TEST(TextTest, TrimStopsAtMalformedBytes) {
    // A stray byte is not white space; trimming must not walk past or split it.
    EXPECT_EQ(trim_unicode_space(" \xFF "), "\xFF");
    // A0 is the second byte of U+00A0 (C2 A0), but without its lead byte it is malformed, so it
    // must stay.
    EXPECT_EQ(trim_unicode_space(" \xA0"), "\xA0");
}

// The length is at least 1 in the invalid rows too, so a loop that advances by it gets past
// malformed input.
struct DecodeCase {
    const char* name;
    std::string_view bytes;
    bool valid;
    char32_t code_point;  // when valid
    std::size_t length;   // the sequence, or the maximal ill-formed subpart
};

TEST(TextTest, DecodeUtf8GivesTheCodePointOrTheIllFormedSubpart) {
    using namespace std::string_view_literals;
    // In the invalid rows the length covers the bytes that could still have begun a valid
    // sequence. E2 82 at the end of input gives 2. ED A0 80 gives 1, because A0 may not follow ED.
    // F0 9F 98 ( gives 3 and leaves the parenthesis for the next step.
    const DecodeCase cases[] = {
        {"ascii, rest ignored", "ab"sv, true, U'a', 1},
        {"two-byte e-acute", "\xC3\xA9"sv, true, U'\u00E9', 2},
        {"three-byte euro", "\xE2\x82\xAC!"sv, true, U'\u20AC', 3},
        {"four-byte emoji", "\xF0\x9F\x98\x80"sv, true, U'\U0001F600', 4},
        {"lone continuation byte", "\x80"sv, false, 0, 1},
        {"overlong lead C0", "\xC0\x80"sv, false, 0, 1},
        {"lead past U+10FFFF", "\xF5\x80\x80\x80"sv, false, 0, 1},
        {"surrogate: second byte out of range", "\xED\xA0\x80"sv, false, 0, 1},
        {"three-byte cut short by the end", "\xE2\x82"sv, false, 0, 2},
        {"four-byte cut short by ASCII", "\xF0\x9F\x98("sv, false, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Utf8Step step = decode_utf8(c.bytes);
        EXPECT_EQ(step.valid, c.valid);
        EXPECT_EQ(step.length, c.length);
        // The 0 in the invalid rows is a filler; nothing is expected of the code point of a failed
        // step.
        if (c.valid) {
            EXPECT_EQ(step.code_point, c.code_point);
        }
    }
}

TEST(TextTest, ByteOrderMarkIsSeenOnlyAtTheStart) {
    EXPECT_TRUE(starts_with_utf8_bom("\xEF\xBB\xBF{}"));
    EXPECT_TRUE(starts_with_utf8_bom(k_utf8_bom));
    EXPECT_FALSE(starts_with_utf8_bom(" \xEF\xBB\xBF{}"));
    // Input shorter than the mark, down to empty, is a plain no: two of its three bytes are not
    // enough.
    EXPECT_FALSE(starts_with_utf8_bom("\xEF\xBB"));
    EXPECT_FALSE(starts_with_utf8_bom(""));
}

TEST(TextTest, AsciiCaseFoldingLeavesOtherBytesAlone) {
    EXPECT_TRUE(equals_ignoring_ascii_case("Wyx_Handoff_Child", "WYX_HANDOFF_CHILD"));
    EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
    EXPECT_FALSE(equals_ignoring_ascii_case("CON", "CONX"));
    // This pair and the next two differ in nothing but bit 0x20: 89 and A9, 40 and 60, 5B and 7B.
    // A fold that set that bit without first checking for a letter would call them equal.
    EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));  // É and é
    EXPECT_FALSE(equals_ignoring_ascii_case("@", "`"));  // 0x40 and 0x60 are not letters
    EXPECT_FALSE(equals_ignoring_ascii_case("[", "{"));
    EXPECT_TRUE(starts_with_ignoring_ascii_case("Claude.exe", "claude"));
    EXPECT_TRUE(starts_with_ignoring_ascii_case("claude", "CLAUDE"));
    // A text shorter than the prefix does not match, even though all of it agrees.
    EXPECT_FALSE(starts_with_ignoring_ascii_case("claud", "claude"));
    EXPECT_FALSE(starts_with_ignoring_ascii_case("my-claude", "claude"));
}

TEST(TextTest, EscapeControlsShowsEveryControlCharacterAsAnEscape) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // The NUL row gives its length, 8, because the view would otherwise end at the NUL. U+009B is
    // two bytes in UTF-8 but gives one escape for the code point, the same \x9b that the bare byte
    // 9B gives in the last row.
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string_view("nul\0bel\x07", 8), "nul\\x00bel\\x07"},
        {"del\x7f", "del\\x7f"},
        {"csi \xc2\x9b"
         "2J",
         "csi \\x9b2J"},  // C1 control U+009B
        {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac"},  // kept
        {"bad \x9b\xff", "bad \\x9b\\xff"},  // not UTF-8: high bytes too
    };
    for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

// Brackets count only outside strings (escaped quotes included); the offset
// is that of the bracket that opens the first level beyond the limit.
TEST(JsonNestingBeyond, FindsTheFirstBracketPastTheLimit) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::optional<std::size_t> offset;
    };
    // In the row with limit 3 the brackets at 0, 5 and 6 reach depth 3, the one at 8 closes a
    // level, 10 reaches 3 again and 15 opens the fourth. Closers with nothing open must not wrap
    // an unsigned depth, or "]]]][" would be reported. With 1000 openers, offsets 0 to 63 fill the
    // 64 levels, so 64 is the first beyond.
    const Case cases[] = {
        {"1", 0, std::nullopt},
        {"{}", 1, std::nullopt},
        {"{}", 0, 0},
        {R"({"a":[[1],{"b":[]}]})", 4, std::nullopt},
        {R"({"a":[[1],{"b":[]}]})", 3, 15},
        {R"({"a":"[[[[{{{"})", 1, std::nullopt},
        {R"(["\"[[[", "\\", [2]])", 1, 16},
        {R"(["\"[[[", "\\", [2]])", 2, std::nullopt},
        {"]]]][", 1, std::nullopt},
        {std::string(1000, '['), 64, 64},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_nesting_beyond(c.text, c.limit), c.offset) << c.text << " " << c.limit;
    }
}

}  // namespace
}  // namespace vqs
