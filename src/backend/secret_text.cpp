#include "backend/secret_text.h"

namespace {
constexpr const char* kHidden = "[hidden]";
constexpr size_t kShortestKnownSecret = 4;

// Hides the string value of every member "name": "..." in text.
void hideMember(std::string& text, const std::string& name) {
    const std::string key = "\"" + name + "\"";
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
        if (p > text.size()) p = text.size();
        text.replace(start, p - start, kHidden);
    }
}
} // namespace

std::string withoutSecrets(std::string text, const std::vector<std::string>& known) {
    for (const char* name : {"access_token", "refresh_token", "id_token", "code", "client_secret"})
        hideMember(text, name);
    for (const std::string& secret : known) {
        if (secret.size() < kShortestKnownSecret) continue;
        for (size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + std::string(kHidden).size()))
            text.replace(at, secret.size(), kHidden);
    }
    return text;
}
