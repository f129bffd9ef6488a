#include <gtest/gtest.h>

#include <string>

#include "quote.hpp"

namespace quorlix {
namespace {

struct QuoteCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(QuoteText, EscapesAndPrintableCharacters) {
    using namespace std::string_literals;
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

}  // namespace
}  // namespace quorlix
