#include "velmora/core/text.hpp"

#include "velmora/core/errors.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace text = velmora::core::text;

TEST(FloatRepr, ShortestRoundTripWithPointZero) {
    const struct { double value; const char* expected; } cases[] = {
        {1.0, "1.0"}, {0.1, "0.1"}, {2.675, "2.675"}, {-0.0, "-0.0"}, {100.0, "100.0"},
        {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.5e16, "1.5e+16"}, {0.0001, "0.0001"},
        {1e-05, "1e-05"}, {1.25e-07, "1.25e-07"}, {123456.789, "123456.789"}, {1e100, "1e+100"},
        {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::float_repr(c.value), c.expected) << c.expected;
}

TEST(RoundTo, RoundsExactValueTiesToEven) {
    // 2.675 and 1.005 hold values just below the halfway point; 0.125 and
    // 0.375 are exact ties.
    const struct { double value; double expected; } cases[] = {
        {2.675, 2.67}, {1.005, 1.0}, {0.125, 0.12}, {0.375, 0.38}, {0.015, 0.01},
        {0.025, 0.03}, {99.995, 100.0}, {-0.005, -0.01}, {123456789.125, 123456789.12},
    };
    for (const auto& c : cases) EXPECT_EQ(text::round_to(c.value, 2), c.expected) << c.value;
    EXPECT_TRUE(std::signbit(text::round_to(-0.001, 2)));
    EXPECT_TRUE(std::isnan(text::round_to(std::nan(""), 2)));
    EXPECT_EQ(text::round_to(0.5, 0), 0.0);
    EXPECT_EQ(text::round_to(1.5, 0), 2.0);
}

TEST(Grouped, ThousandsSeparatorsAndSign) {
    EXPECT_EQ(text::money(1234567.5), "1,234,568");
    EXPECT_EQ(text::money(-1234.4), "-1,234");
    EXPECT_EQ(text::money(999.0), "999");
    EXPECT_EQ(text::grouped(1000000.125, 2), "1,000,000.12");
    EXPECT_EQ(text::price(3.0), "3.00");
}

TEST(Display, PrintedFormsOfValues) {
    using velmora::core::Json;
    EXPECT_EQ(text::display(Json()), "None");
    EXPECT_EQ(text::display(Json(true)), "True");
    EXPECT_EQ(text::display(Json(3)), "3");
    EXPECT_EQ(text::display(Json(3.0)), "3.0");
    EXPECT_EQ(text::display(Json("abc")), "abc");
    EXPECT_EQ(text::display(Json::array({1, "x"})), "[1, \"x\"]");
    EXPECT_EQ(text::quoted("it's"), "'it\\'s'");
    EXPECT_EQ(text::quoted("a\\n\nb"), R"('a\\n\nb')");
}

// Text from users and files: Unicode case mapping and whitespace, with the
// ASCII behaviour unchanged and bytes that are not UTF-8 left alone.
TEST(ParseDecimal, DecimalNotationOnly) {
    const struct {
        const char* text;
        std::optional<double> expected;
    } cases[] = {
        {"12", 12.0},         {"-0.5", -0.5},       {"+7", 7.0},           {".5", 0.5},
        {"5.", 5.0},          {"1e3", 1000.0},      {"2.5E-2", 0.025},     {" 1025000 ", 1'025'000.0},
        {"0x10", std::nullopt}, {"0X1p4", std::nullopt}, {"inf", std::nullopt}, {"-nan", std::nullopt},
        {"infinity", std::nullopt}, {"1,000", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt},
        {"+", std::nullopt},  {"--1", std::nullopt}, {"1e", std::nullopt},  {"12abc", std::nullopt},
        {"1e400", std::nullopt}, {"1 2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(text::parse_decimal(c.text), c.expected) << "'" << c.text << "'";
}

TEST(TextCase, FullUnicodeMappingBothWays) {
    const struct { const char* in; const char* upper; const char* lower; } cases[] = {
        {"ogdc", "OGDC", "ogdc"},
        {"café", "CAFÉ", "café"},
        {"STRATÉGIE", "STRATÉGIE", "stratégie"},
        {"straße", "STRASSE", "straße"},        // one letter upper-cases to two
        {"Ωμέγα", "ΩΜΈΓΑ", "ωμέγα"},
        {"ǅ", "Ǆ", "ǆ"},                        // title-case digraph
        {"a\xFF" "b", "A\xFF" "B", "a\xFF" "b"}, // not UTF-8: ASCII letters only
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::upper(c.in), c.upper) << c.in;
        EXPECT_EQ(text::lower(c.in), c.lower) << c.in;
    }
}

TEST(TextCase, CaselessEquality) {
    const struct { const char* a; const char* b; bool equal; } cases[] = {
        {"OGDC", "ogdc", true},   {"café", "CAFÉ", true},     {"CAFÉ", "cafe", false},
        {"straße", "STRASSE", true}, {"nan", "NaN", true},    {"ab", "abc", false},
        {"ǅ", "ǆ", true},          {"\xFF", "\xFF", true},    {"\xFF", "\xFE", false},
        {"x", "X\xC2\xA0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::iequals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(text::iequals(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
}

TEST(TextStrip, UnicodeWhitespaceAtBothEnds) {
    const struct { const char* in; const char* out; } cases[] = {
        {"  OGDC\t\r\n", "OGDC"},
        {"Symbol\xC2\xA0", "Symbol"},                      // no-break space
        {"\xE3\x80\x80" "close\xE2\x80\x83", "close"},     // ideographic and em space
        {"\xE2\x80\xAF a b \xC2\x85", "a b"},              // narrow no-break space, next line
        {"\xC2\xA0\xC2\xA0", ""},
        {" caf\xC3\xA9 ", "café"},
        {" \xFF ", "\xFF"},                                // a stray byte is kept
        {"\xC2", "\xC2"},                                  // a cut sequence is kept
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},          // zero-width space is no whitespace
    };
    for (const auto& c : cases) EXPECT_EQ(text::strip(c.in), c.out) << c.in;
}

TEST(TextFirstChars, CountsCharactersNotBytes) {
    const struct { const char* in; std::size_t count; const char* out; } cases[] = {
        {"OGDC", 2, "OG"},
        {"OGDC", 10, "OGDC"},
        {"caf\xC3\xA9!", 4, "caf\xC3\xA9"},                 // two-byte é stays whole
        {"\xE2\x82\xA8\xF0\x9F\x93\x88x", 2, "\xE2\x82\xA8\xF0\x9F\x93\x88"},  // three- and four-byte
        {"\xE2\x82" "ab", 2, "\xE2\x82"},                   // a cut sequence: each byte counts one
        {"\xFF" "abc", 2, "\xFF" "a"},
        {"", 3, ""},
        {"abc", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::first_chars(c.in, c.count), c.out) << c.in;
}

TEST(TextNonBlank, BlankMeansNotGiven) {
    const struct { std::optional<std::string> in; std::optional<std::string> out; } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\xC2\xA0", std::nullopt},
        {"  http://h/ ", "http://h/"},
        {"x", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::non_blank(c.in), c.out) << c.in.value_or("<none>");
}

// Text from a peer reaches a log record as one line: control characters, C1
// controls, line separators and broken UTF-8 show as escapes; other text,
// non-ASCII letters and backslashes included, is kept. is_printable says
// which texts come back unchanged, and escaped text passes a second time as
// it is (an exception's text may be escaped where it is made and again where
// it is logged).
TEST(TextPrintable, ControlCharactersShowAsEscapes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"OGDC 101.50", "OGDC 101.50"},
        {"", ""},
        {"not json\n2099-01-01 00:00:00.000 critical velmora.auth: forged line",
         "not json\\n2099-01-01 00:00:00.000 critical velmora.auth: forged line"},
        {"a\r\tb", "a\\r\\tb"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b" "31m nel \xc2\x85", "c1 \\u009b31m nel \\u0085"},
        {"ls \xe2\x80\xa8 ps \xe2\x80\xa9", "ls \\u2028 ps \\u2029"},
        {"raw \x9b\xff\xc3", "raw \\x9b\\xff\\xc3"},
        {"café ß 株 \\n", "café ß 株 \\n"},
        // Format characters reorder or hide what the line shows: direction
        // embeddings, overrides, isolates and marks, zero-width characters,
        // the byte order mark, a tag beyond the first plane.
        {"OGDC\u202e05.99\u202c x", "OGDC\\u202e05.99\\u202c x"},
        {"\u2066a\u2067b\u2068c\u2069 \u200e\u200f\u061c", "\\u2066a\\u2067b\\u2068c\\u2069 \\u200e\\u200f\\u061c"},
        {"O\u200bG\ufeffD\u2060C\u00ad", "O\\u200bG\\ufeffD\\u2060C\\u00ad"},
        {"flag \U000E0067\U000E007F", "flag \\U000e0067\\U000e007f"},
        // Ordinary text of every script stays, emoji with their variation
        // selector included.
        {"اردو متن ✅ ⚠️ 📈 Ünïcödé", "اردو متن ✅ ⚠️ 📈 Ünïcödé"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::printable(c.in), c.out) << c.out;
        EXPECT_EQ(text::is_printable(c.in), c.in == c.out) << c.out;
        EXPECT_EQ(text::printable(c.out), c.out) << c.out;
    }
    EXPECT_EQ(text::error_text(std::runtime_error("page: a\nb\x1b")), "page: a\\nb\\x1b");
}

// The zero-width joiners are part of ordinary text in two places: between
// two letters (Persian and Urdu words, Indic conjuncts after a virama) and
// between two pictographs (emoji sequences, after a variation selector or a
// skin tone); so are the tag characters of a flag right after its
// pictograph. Anywhere else they hide what a line shows and are escaped.
TEST(TextPrintable, JoinersStayWithinWordsAndEmoji) {
    const std::string england = "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F";
    std::string eight_tags;
    std::string eight_escapes;
    for (int i = 0; i < 8; ++i) {
        eight_tags += "\U000E0061";
        eight_escapes += "\\U000e0061";
    }
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"},
        {"OG\u200cDC \u0915\u094D\u200D\u0937", "OG\u200cDC \u0915\u094D\u200D\u0937"},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467 up", "\U0001F468\u200D\U0001F469\u200D\U0001F467 up"},
        {"\U0001F3F3\uFE0F\u200D\U0001F308 \U0001F9D1\U0001F3FD\u200D\U0001F4BB",
         "\U0001F3F3\uFE0F\u200D\U0001F308 \U0001F9D1\U0001F3FD\u200D\U0001F4BB"},
        {england + " flag", england + " flag"},
        // Alone, at an end, doubled, between digits or spaces, between a
        // letter and a pictograph, after an escape.
        {"\u200dstart end\u200c", "\\u200dstart end\\u200c"},
        {"A\u200d\u200dB 1\u200c2 a \u200d b", "A\\u200d\\u200dB 1\\u200c2 a \\u200d b"},
        {"a\u200d\U0001F4C8 \x01\u200dA", "a\\u200d\U0001F4C8 \\x01\\u200dA"},
        // Tags without their pictograph, without a cancel tag, a cancel tag
        // alone, a second run after a flag.
        {"\U0001F3F4\U000E0067\U000E0062 x", "\U0001F3F4\\U000e0067\\U000e0062 x"},
        {"\U0001F3F4\U000E007F", "\U0001F3F4\\U000e007f"},
        {england + "\U000E0067\U000E007F", england + "\\U000e0067\\U000e007f"},
        // Tags after another pictograph, more tags than any region or
        // subdivision code has, tags that are no lower-case letter or digit:
        // text hidden in a line.
        {"\U0001F4C8\U000E0075\U000E0070\U000E007F", "\U0001F4C8\\U000e0075\\U000e0070\\U000e007f"},
        {"\U0001F3F4" + eight_tags + "\U000E007F", "\U0001F3F4" + eight_escapes + "\\U000e007f"},
        {"\U0001F3F4\U000E0041\U000E0042\U000E007F", "\U0001F3F4\\U000e0041\\U000e0042\\U000e007f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::printable(c.in), c.out) << c.out;
        EXPECT_EQ(text::is_printable(c.in), c.in == c.out) << c.out;
        EXPECT_EQ(text::printable(c.out), c.out) << c.out;
        EXPECT_EQ(text::excerpt(c.in), c.out) << c.out;
    }
}

// Outside text quoted into a message is cut after a bounded number of
// characters (never inside one), saying how long it was; what is kept is
// escaped. Shown exception texts are bounded the same way.
TEST(TextExcerpt, CutsLongTextAndSaysHowLongItWas) {
    const struct {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"OGDC", 4, "OGDC"},
        {"OGDC", 3, "OGD... (4 bytes in all)"},
        {"caf\xC3\xA9s", 5, "caf\xC3\xA9... (6 bytes in all)"},
        {"caf\xC3\xA9s", 4, "caf... (6 bytes in all)"},
        {"\x1b[2J\nFORGED", 5, "\\x1b[... (11 bytes in all)"},
        {"\x1b[2J\nFORGED", 9, "\\x1b[2J\\n... (11 bytes in all)"},
        {"\x1b[2J\nFORGED", 3, "... (11 bytes in all)"},
        {"\u00e9\u200b\U000E0001", 8, "\u00e9\\u200b... (9 bytes in all)"},
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::excerpt(c.in, c.max), c.out) << c.out;

    // The bound counts what is printed, whatever the input: escapes are
    // never split, and the note counts the bytes of the text itself.
    std::string tags;
    for (int i = 0; i < 20'000; ++i) tags += "\U000E0001";
    std::string tag_escapes;
    for (std::size_t i = 0; i < text::kQuotedChars / 10; ++i) tag_escapes += "\\U000e0001";
    EXPECT_EQ(text::excerpt(tags), tag_escapes + "... (80000 bytes in all)");
    std::string controls;
    for (std::size_t i = 0; i < text::kShownChars / 4; ++i) controls += "\\x01";
    EXPECT_EQ(text::error_text(std::runtime_error(std::string(1 << 20, '\x01'))),
              controls + "... (1048576 bytes in all)");
    // A flag is not cut between its tags.
    const std::string flag = "ab\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F";
    EXPECT_EQ(text::excerpt(flag, 10), "ab\U0001F3F4... (30 bytes in all)");
    EXPECT_EQ(text::excerpt(flag, 30), flag);
    // Where a message's wording fixes how much it quotes ("the first 100
    // characters"), the head is escaped and carries no note.
    EXPECT_EQ(text::head_excerpt(std::string(150, 'x') + "{", 100), std::string(100, 'x'));
    EXPECT_EQ(text::head_excerpt(std::string(300, '\x01'), 100), controls.substr(0, 400));
    EXPECT_EQ(text::head_excerpt("a\nb", 100), "a\\nb");

    const std::string page = "q" + std::string(5'000'000, 'q') + "\x01";
    const std::string cut = text::excerpt(page);
    EXPECT_EQ(cut, std::string(text::kQuotedChars, 'q') + "... (5000002 bytes in all)");
    EXPECT_EQ(text::quoted(page), "'" + cut + "'");
    // The note counts the bytes of the text, not of its escapes.
    std::string escaped_quotes;
    for (std::size_t i = 0; i < text::kQuotedChars / 2; ++i) escaped_quotes += "\\'";
    EXPECT_EQ(text::quoted(std::string(1500, '\'')), "'" + escaped_quotes + "... (1500 bytes in all)'");
    const std::string shown = text::error_text(std::runtime_error("invalid: " + page));
    EXPECT_LT(shown.size(), text::kShownChars + 40);
    EXPECT_TRUE(shown.ends_with("... (5000011 bytes in all)")) << shown.substr(shown.size() - 40);
}

// One rule for every name that comes from outside: a name holding a control
// character, a line separator, any format character (joiners between letters
// and tag characters too, which printable may leave as they are in running
// text) or a byte of no well-formed UTF-8 is refused with its text escaped;
// one longer than its kind allows is refused with its text cut at the bound.
// Names of any script, up to the bound, pass.
TEST(TextNameFault, ControlAndFormatCharactersAndLengthAreBadInput) {
    using text::NameKind;
    const std::string symbol32(32, 'S');
    const std::string id128(128, 'b');
    const std::string urdu32 = [] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += "\u0627";  // 2 bytes, 1 character
        return s;
    }();
    const struct {
        const NameKind* kind;
        std::string in;
    } ok[] = {
        {&text::kSymbol, "OGDC"}, {&text::kSymbol, "K-ELECTRIC"}, {&text::kSymbol, "BAFL.PA"},
        {&text::kSymbol, "اردو"}, {&text::kSymbol, ""},           {&text::kSymbol, symbol32},
        {&text::kSymbol, urdu32}, {&text::kBotId, id128},         {&text::kSide, "BUY"},
        {&text::kAccountId, "paper-bot:bot-1"},                   {&text::kSignalId, id128 + "_" + symbol32},
    };
    for (const auto& c : ok) {
        EXPECT_EQ(text::name_fault(*c.kind, c.in), std::nullopt) << c.in;
        EXPECT_EQ(text::check_name(*c.kind, c.in), c.in);
    }
    const struct {
        const NameKind* kind;
        std::string in;
        std::string fault;
    } bad[] = {
        {&text::kSymbol, "OGDC\x1b[2J\nFORGED", "symbol 'OGDC\\x1b[2J\\nFORGED' holds control or format characters"},
        {&text::kSymbol, "OG\u202eDC", "symbol 'OG\\u202eDC' holds control or format characters"},
        {&text::kSymbol, "OGDC\xff", "symbol 'OGDC\\xff' holds control or format characters"},
        {&text::kBotId, "bot1\u200b", "bot id 'bot1\\u200b' holds control or format characters"},
        {&text::kBotId, "\ufeffbot1", "bot id '\\ufeffbot1' holds control or format characters"},
        {&text::kBotId, "bot\u200dx", "bot id 'bot\\u200dx' holds control or format characters"},
        {&text::kUserId, "u\u200cser", "user id 'u\\u200cser' holds control or format characters"},
        {&text::kSessionId, "s\U000E0067\U000E007F", "session id 's\\U000e0067\\U000e007f' holds control or format characters"},
        {&text::kAccountId, "acct\xc2\x85", "account id 'acct\\u0085' holds control or format characters"},
        {&text::kSide, "BUY\u2028", "side 'BUY\\u2028' holds control or format characters"},
        {&text::kSide, "SELL\x7f", "side 'SELL\\x7f' holds control or format characters"},
        // Invisible outside category Cf: variation selectors, the combining
        // grapheme joiner, Hangul fillers. "HBL" and "HBL" + any of them
        // would show alike.
        {&text::kSymbol, "HBL\ufe0f", "symbol 'HBL\\ufe0f' holds control or format characters"},
        {&text::kSymbol, "HBL\U000E0100", "symbol 'HBL\\U000e0100' holds control or format characters"},
        {&text::kSymbol, "HBL\u034f", "symbol 'HBL\\u034f' holds control or format characters"},
        {&text::kSymbol, "HBL\u3164", "symbol 'HBL\\u3164' holds control or format characters"},
        {&text::kBotId, "\u115fbot", "bot id '\\u115fbot' holds control or format characters"},
        {&text::kUserId, "u\uffa0", "user id 'u\\uffa0' holds control or format characters"},
        {&text::kSymbol, symbol32 + "S",
         "symbol '" + symbol32 + "... (33 bytes in all)' is longer than 32 characters"},
        {&text::kSymbol, urdu32 + "\u0627",
         "symbol '" + urdu32 + "... (66 bytes in all)' is longer than 32 characters"},
        {&text::kBotId, id128 + "'",
         "bot id '" + id128 + "... (129 bytes in all)' is longer than 128 characters"},
        // A long name that also holds a control character says the worse.
        {&text::kSymbol, symbol32 + "\x1b", "symbol '" + symbol32 + "\\x1b' holds control or format characters"},
    };
    for (const auto& c : bad) {
        EXPECT_EQ(text::name_fault(*c.kind, c.in), c.fault);
        try {
            text::check_name(*c.kind, c.in);
            ADD_FAILURE() << c.fault;
        } catch (const velmora::core::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.fault);
        }
    }
    // A name of a megabyte is shown cut at its bound, not whole.
    const std::string huge(1 << 20, 'X');
    EXPECT_EQ(text::name_fault(text::kSymbol, huge),
              "symbol '" + std::string(32, 'X') + "... (1048576 bytes in all)' is longer than 32 characters");
}
