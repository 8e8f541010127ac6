#pragma once
// The answer of the consent page: caught on the loopback address, or pasted by
// the person (the address the browser ended on, or the bare code).
#include <string>

struct RedirectAnswer {
    std::string code;
    std::string state;
    std::string error; // the provider's refusal, e.g. "access_denied"
    bool hasState = false;
    bool bare = false; // a pasted code without an address around it
};

// From the query of an address ("code=...&state=..."), percent-decoded.
RedirectAnswer AnswerFromQuery(const std::string& query);
// From an HTTP request's text: its request line's query. The path must be the
// redirect's (path, e.g. "/"); otherwise nothing is found.
RedirectAnswer AnswerFromRequest(const std::string& request, const std::string& path);
// From a pasted line: an address with a query, a query (from "code=", "state="
// or "error="), or the code alone, taken as it stands.
RedirectAnswer AnswerFromPaste(const std::string& line);
// 32 random hexadecimal digits for the "state" parameter.
std::string RandomState();
