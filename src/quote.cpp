#include "quote.hpp"

namespace quorlix {

std::string quoteText(std::string_view text) {
    std::string s(1, '"');
    s.append(text);
    s.push_back('"');
    return s;
}

}  // namespace quorlix
