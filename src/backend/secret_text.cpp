/*
 * Blanks secret values in a text that is to be shown or logged. withoutSecrets works on its own
 * copy: for each fixed name it hides JSON members and then form fields, and last it hands every
 * known secret to hideSecret, which does not depend on such names.
 */
#include "backend/secret_text.h"

#include "base/shown_text.h"

namespace {
constexpr const char* kHidden = "[hidden]";

// Hides the string value of every member "name": "..." in text.
void hideMember(std::string& text, const std::string& name) {
    const std::string key = "\"" + name + "\"";
    // The search goes on one character past the last match; the text put in contains no quote, so
    // it can never form a new match.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        size_t p = at + key.size();
        while (p < text.size() &&
               (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n'))
            p++;
        if (p >= text.size() || text[p] != ':') continue;
        p++;
        while (p < text.size() &&
               (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n'))
            p++;
        if (p >= text.size() || text[p] != '"') continue;
        size_t start = ++p;
        while (p < text.size() && text[p] != '"') p += text[p] == '\\' ? 2 : 1;
        // A backslash at the very end makes the step of 2 overshoot by one. A value with no
        // closing quote is hidden up to the end of the text.
        if (p > text.size()) p = text.size();
        text.replace(start, p - start, kHidden);
    }
}
// Hides the value of every form field "name=..." in text (a request form that a
// reply echoes), up to the next '&', quote or white space.
void hideFormField(std::string& text, const std::string& name) {
    const std::string key = name + "=";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        // The name must begin a field, so the "code=" within "xcode=" is passed over. The start of
        // the text counts as a separator.
        char before = at == 0 ? '&' : text[at - 1];
        if (before != '&' && before != '?' && before != ' ' && before != '"' && before != '\'' &&
            before != '\n')
            continue;
        size_t start = at + key.size();
        size_t end = text.find_first_of("&\"' \t\r\n", start);
        if (end == std::string::npos) end = text.size();
        if (end > start) text.replace(start, end - start, kHidden);
    }
}
} // namespace

std::string withoutSecrets(std::string text, const std::vector<std::string>& known) {
    for (const char* name :
         {"access_token", "refresh_token", "id_token", "code", "client_secret", "code_verifier"}) {
        hideMember(text, name);
        hideFormField(text, name);
    }
    for (const std::string& secret : known) hideSecret(text, secret);
    return text;
}
