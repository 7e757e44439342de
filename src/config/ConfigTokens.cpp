/*
 * Splits configuration text into tokens. Each GetToken call skips separators and reads one quoted
 * or plain token, then moves the caller's position, so repeated calls walk a line.
 */
#include "config/ConfigTokens.h"

#include "config/ConfigExceptions.h"

namespace common {

namespace {
bool IsQuote(char c) { return c == '"' || c == '\''; }
}  // namespace

bool GetToken(std::string_view text, size_t& pos, std::string_view separators, std::string& token) {
    while (pos < text.size() && separators.find(text[pos]) != std::string_view::npos) ++pos;
    if (pos >= text.size()) return false;

    char first = text[pos];
    if (IsQuote(first)) {
        size_t close = text.find(first, pos + 1);
        if (close == std::string_view::npos) throw CGetTokensException("Missing end-quote in: " + std::string(text));
        token.assign(text.substr(pos + 1, close - pos - 1));
        pos = close + 1;
        return true;
    }
    size_t end = pos;
    while (end < text.size() && separators.find(text[end]) == std::string_view::npos && !IsQuote(text[end])) ++end;
    token.assign(text.substr(pos, end - pos));
    pos = end;
    return true;
}

}  // namespace common
