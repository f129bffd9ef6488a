/*
 * Table-driven checks of how names and foreign text are made fit for a terminal. The strictest
 * form, quoteText, wraps whatever it is given; displayText does so only when the text holds
 * something that could mislead; displayLines decides line by line within a byte limit. The error
 * tests tie these together: a message carries the name as displayText gives it, while a second
 * form keeps the raw bytes. The cases share no state, so one can be added or removed alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "report/quote.hpp"

namespace quorlix {
namespace {

struct QuoteCase {
    const char* name;
    // A std::string rather than a char pointer, so that inputs built with the s suffix keep their
    // zero bytes: "A\0B"s has three bytes, where a pointer would end after A.
    std::string input;
    std::string expected;
};

TEST(QuoteText, EscapesAndPrintableCharacters) {
    using namespace std::string_literals;
    // A hex escape in C++ takes every hex digit that follows, so literals such as "a\xff" "b" are
    // split; joined, the b would become part of the escape.
    const QuoteCase cases[] = {
        {"empty", "", R"("")"},
        {"plain ASCII", "Canon EOS 5D", R"("Canon EOS 5D")"},
        {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"named control escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"other C0 controls and DEL", "\x00\x01\x1b\x1f\x7f"s, R"("\x00\x01\x1b\x1f\x7f")"},
        {"zero byte between letters", "A\0B"s, R"("A\x00B")"},
        {"printable ASCII punctuation", "~!@#$%^&*()_+{}|:<>?`-=[];',./", R"("~!@#$%^&*()_+{}|:<>?`-=[];',./")"},
        // Valid UTF-8, printable: letters, marks, symbols beyond the BMP.
        {"latin letter", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"lone combining mark", "\xcc\x81", "\"\xcc\x81\""},
        {"CJK", "\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
        {"emoji U+1F600", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"replacement character itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        // Valid UTF-8, not printable.
        {"C1 control U+0085", "\xc2\x85", R"("\u0085")"},
        {"no-break space U+00A0", "\xc2\xa0", R"("\u00a0")"},
        {"ideographic space U+3000", "\xe3\x80\x80", R"("\u3000")"},
        {"zero width space U+200B", "\xe2\x80\x8b", R"("\u200b")"},
        {"line separator U+2028", "\xe2\x80\xa8", R"("\u2028")"},
        {"private use U+E000", "\xee\x80\x80", R"("\ue000")"},
        {"unassigned U+0378", "\xcd\xb8", R"("\u0378")"},
        {"tag character U+E0001", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
        {"plane 16 private use U+10FFFD", "\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},
        // Not UTF-8: every byte of the broken sequence on its own.
        {"lone continuation byte", "\x80", R"("\x80")"},
        {"byte FF", "a\xff" "b", R"("a\xffb")"},
        {"overlong slash, 2 bytes", "\xc0\xaf", R"("\xc0\xaf")"},
        {"overlong slash, 3 bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
        {"overlong slash, 4 bytes", "\xf0\x80\x80\xaf", R"("\xf0\x80\x80\xaf")"},
        {"surrogate U+D800", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"sequence cut by the end", "\xe2\x82", R"("\xe2\x82")"},
        {"sequence cut by ASCII", "\xe2\x82" "A", R"("\xe2\x82A")"},
        {"Latin-1 text", "Stra\xdf" "e", R"("Stra\xdfe")"},
        {"valid after invalid", "\xff\xc3\xa9", "\"\\xff\xc3\xa9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteText(c.input), c.expected) << c.name;
}

// One unprintable character, broken byte or quote mark puts the whole text in quotes, not just
// that spot. Empty text stays empty here, while quoteText turns it into a pair of quotes.
TEST(DisplayText, PrintableTextStaysAsItIsAnythingElseIsQuoted) {
    using namespace std::string_literals;
    const QuoteCase cases[] = {
        {"plain path", "photos/2026/a b.jpg", "photos/2026/a b.jpg"},
        {"UTF-8 letters", "caf\xc3\xa9.jpg", "caf\xc3\xa9.jpg"},
        {"empty", "", ""},
        {"clipboard escape", "\x1b]52;c;aGk=\a", R"("\x1b]52;c;aGk=\a")"},
        {"line break", "a\nb.jpg", R"("a\nb.jpg")"},
        {"tab", "a\tb", R"("a\tb")"},
        {"not UTF-8", "a\xff.jpg", R"("a\xff.jpg")"},
        {"quote alone", "say \"hi\"", R"("say \"hi\"")"},
    };
    for (const auto& c : cases) EXPECT_EQ(displayText(c.input), c.expected) << c.name;
}

// An error that names a file keeps two forms of its message: the name as a
// terminal may show it, and as given, for JSON, whose escapes do the quoting.
TEST(NamedError, OnlyTheMessageQuotesTheName) {
    // The first name needs no quoting, so both forms agree on it; each of the others makes them
    // differ.
    for (const char* name : {"photos/a b.jpg", "a\nb.jpg", "a\xff.jpg", "say \"hi\"", "x<y>z\u2028.jpg"}) {
        SCOPED_TRACE(name);
        // For "a\nb.jpg" the message holds a backslash and an n, and the plain message a real line
        // break.
        const Error err = namedError("open ", name, ": No such file or directory");
        EXPECT_EQ(err.message(), "open " + displayText(name) + ": No such file or directory");
        EXPECT_EQ(err.plainMessage(), "open " + std::string(name) + ": No such file or directory");
    }
    // Errors that name nothing have one form.
    const Error plain = Error::New("input and output paths must differ");
    EXPECT_EQ(plain.plainMessage(), plain.message());
    const Error wrapped = Error::Wrap("post-clean verification failed", ErrMalformedImage);
    EXPECT_EQ(wrapped.plainMessage(), wrapped.message());
    EXPECT_EQ(Error().plainMessage(), "");
}

// Looser than displayText: tabs, a carriage return just before the line feed, quote marks and the
// stray byte DF pass, but the byte 9B does not.
TEST(DisplayLines, EachLineJudgedOnItsOwn) {
    struct Case {
        const char* name;
        std::string text;
        // The limit counts bytes of the input, before any escapes are added; 100 is more than any
        // text here has.
        std::size_t shown;
        std::string expected;
    };
    // A terminal sequence that sets the window title. Only the middle line of its case holds it,
    // so the lines around must come out unquoted.
    const std::string esc = "\x1b]0;owned\a";
    // The cut comes before the judging: six bytes of "ok\n\x1b[2Jabc" leave "ok", the break and
    // ESC [ 2, so the second line is quoted without its J. A character split by the cut does not
    // cause quoting, as "a\xc3" shows.
    const Case cases[] = {
        {"plain packet", "<x>\n\t<y/>\r\n</x>\n", 100, "<x>\n\t<y/>\r\n</x>\n"},
        {"escape on one line", "<x>\n<t>" + esc + "</t>\n</x>", 100, "<x>\n\"<t>\\x1b]0;owned\\a</t>\"\n</x>"},
        {"screen clear", "\x1b[2J", 100, R"("\x1b[2J")"},
        {"carriage return inside a line", "a\rb", 100, R"("a\rb")"},
        {"quotes, marks and a byte-order mark", "<x a=\"\xef\xbb\xbf\\\">", 100, "<x a=\"\xef\xbb\xbf\\\">"},
        {"Latin-1 letter", "Stra\xdf" "e", 100, "Stra\xdf" "e"},
        {"C1 control as a character", "a\xc2\x9b" "1m", 100, R"("a\u009b1m")"},
        {"C1 control as a lone byte", "a\x9b" "1m", 100, R"("a\x9b1m")"},
        {"cut inside a printable character", "a\xc3\xa9", 2, "a\xc3"},
        {"cut inside a hostile line", "ok\n\x1b[2Jabc", 6, "ok\n\"\\x1b[2\""},
        {"cut right at a line break", "ab\ncd", 2, "ab"},
        {"cut after a line break", "ab\ncd", 3, "ab\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(displayLines(c.text, c.shown), c.expected) << c.name;
}

}  // namespace
}  // namespace quorlix
