/*
 * Reads a bounded integer from the query or answers the request with the error itself, so a caller
 * that gets nothing must return without writing to res.
 */
#include "parameters.h"

#include "replies.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace emu {

std::optional<int> integerParameter(const httplib::Request& req, httplib::Response& res,
                                    const char* name, int fallback, int least, int most) {
    if (!req.has_param(name)) return fallback;
    std::string text = req.get_param_value(name);
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // strtoll accepts leading blanks and a plus sign; checking the first character refuses " 5"
    // and "+5".
    bool digits = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) ||
                                    (text[0] == '-' && text.size() > 1));
    // errno catches numbers too large for long long, and the bounds are checked before the value
    // is narrowed to int.
    if (digits && *end == 0 && errno == 0 && value >= least && value <= most)
        return static_cast<int>(value);
    replyApiError(res, 400, "invalid",
                  std::string("Invalid value '") + text + "'. Values must be within the range: [" +
                      std::to_string(least) + ", " + std::to_string(most) + "]",
                  "parameter", name);
    return std::nullopt;
}

} // namespace emu
