// The JSON lines of --json as bytes: field order, the two-decimal numbers, our rule for
// bytes that are not UTF-8, and the lines read back, in process.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "cli/json_line.h"
#include "cli/utf8_text.h"

namespace {

// Validity is judged by whole sequences, but a failed one is converted byte by byte: E0 80 80 is
// overlong, so its bytes become U+00E0, U+0080 and U+0080, five bytes in all. A byte after a
// failed lead is looked at afresh, which is why the "a" behind C3 survives.
TEST(Utf8TextTest, KeepsValidSequencesAndGivesStrayBytesTheirCodePoint) {
  const struct {
    const char* what;
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"ASCII and controls", "a\x01\x7F", "a\x01\x7F"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray bytes", "\xFF\xFE\x80", "\xC3\xBF\xC3\xBE\xC2\x80"},
      {"overlong forms", "\xC0\x80\xE0\x80\x80", "\xC3\x80\xC2\x80\xC3\xA0\xC2\x80\xC2\x80"},
      {"a surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
      {"cut off at the end", "x\xE2\x82", "x\xC3\xA2\xC2\x82"},
      {"a lead byte before ASCII", "\xC3" "a", "\xC3\x83" "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(AsUtf8(c.bytes), c.utf8) << c.what;
}

// Lines are compared as bytes because parsing would hide what matters here: the order of the
// fields, the number placed last, and its trailing zeros, since 45.50 and 45.5 are the same value.
TEST(JsonLineTest, WritesTheFieldsInOrderAndTheNumbersAsBefore) {
  // Stands for a missing estimate. JSON has no NaN, so the field is still written, as a plain 0
  // without decimals.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    std::string line;
    std::string expected;
  } cases[] = {
      {"progress",
       JsonLine({{"event", "progress"}, {"run", "flash"}, {"phase", "flashing"},
                 {"pages_done", 12}, {"pages_to_send", 1996}},
                TwoDecimals{"seconds_left", 45.5}),
       R"({"event":"progress","run":"flash","phase":"flashing","pages_done":12,"pages_to_send":1996,"seconds_left":45.50})"
       "\n"},
      {"a whole number of seconds",
       JsonLine({{"event", "x"}}, TwoDecimals{"seconds", 3.0}), "{\"event\":\"x\",\"seconds\":3.00}\n"},
      {"rounded to two places",
       JsonLine({{"event", "x"}}, TwoDecimals{"seconds", 0.126}), "{\"event\":\"x\",\"seconds\":0.13}\n"},
      {"no estimate", JsonLine({{"event", "x"}}, TwoDecimals{"seconds", nan}),
       "{\"event\":\"x\",\"seconds\":0}\n"},
      {"the number alone", JsonLine(JsonFields::object(), TwoDecimals{"seconds", 1.0}),
       "{\"seconds\":1.00}\n"},
      {"status and an unsigned count",
       JsonLine({{"event", "result"}, {"status", 6}, {"pages", 2048u}, {"result", "mismatch"}}),
       "{\"event\":\"result\",\"status\":6,\"pages\":2048,\"result\":\"mismatch\"}\n"},
      {"quotes, backslashes, line ends, a tab",
       JsonLine({{"text", "a\"b\\c\nd\re\tf"}}), "{\"text\":\"a\\\"b\\\\c\\nd\\re\\tf\"}\n"},
      {"a control character", JsonLine({{"text", "\x01"}}), "{\"text\":\"\\u0001\"}\n"},
      {"UTF-8 as it is, stray bytes as their code points",
       JsonLine({{"text", "\xC3\xA9 \xFF"}}), "{\"text\":\"\xC3\xA9 \xC3\xBF\"}\n"},
      {"a key of outside bytes", JsonLine({{"\xFF", 1}}), "{\"\xC3\xBF\":1}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expected) << c.what;
}

// The child's part must come through unchanged: parsing and writing it again as an ordinary number
// would turn 12.50 into 12.5.
TEST(JsonLineTest, PutsFieldsInFrontOfALineKeepingItsBytes) {
  const std::string child =
      R"({"event":"progress","run":"flash","seconds_left":12.50})";
  // Only the added field needs conversion here: the FF in the port path becomes C3 BF.
  EXPECT_EQ(JsonLineWithFirst({{"port", "/dev/pts/\xFF"}}, child + "\n"),
            "{\"port\":\"/dev/pts/\xC3\xBF\",\"event\":\"progress\",\"run\":\"flash\","
            "\"seconds_left\":12.50}\n");
  // An empty object gets no comma after the new field, its inner and outer spaces go, and the line
  // end is added though the input had none.
  EXPECT_EQ(JsonLineWithFirst({{"port", "p"}}, " { } "), "{\"port\":\"p\"}\n");
}

// What JsonLine writes reads back as the texts it was given, made UTF-8.
TEST(JsonLineTest, ReadsBackAsTheTextsItWasGiven) {
  const std::string text = "a\"b\\c\x01\x7F\b\f\n \xC3\xA9 \xFF\xFE";
  const auto event =
      nlohmann::json::parse(JsonLine({{"text", text}}, TwoDecimals{"seconds", 2.5}), nullptr, false);
  ASSERT_TRUE(event.is_object());
  EXPECT_EQ(event.value("text", ""), AsUtf8(text));
  EXPECT_EQ(event.value("seconds", 0.0), 2.5);
}

}  // namespace
