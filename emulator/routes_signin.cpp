// Sign-in: the bearer check of every API call, and the token, consent and
// token-information endpoints.
#include "render.h"
#include "replies.h"
#include "routes.h"
#include "tokens.h"

namespace emu {

namespace {
// The token endpoint's error reply: 400 with {"error" : code}.
void replySignInError(httplib::Response& res, const std::string& code) {
    res.status = 400;
    res.set_content(tokenLayout({{"error", "\"" + code + "\""}}), content_type::kSignInJson);
}

// The token endpoint's answer; refresh only when a new one was issued.
void replyTokens(httplib::Response& res, const std::string& access, int lifetime,
                 const std::string& refresh) {
    std::vector<std::pair<std::string, std::string>> members = {
        {"access_token", "\"" + access + "\""},
        {"token_type", "\"Bearer\""},
        {"expires_in", std::to_string(lifetime)}};
    if (!refresh.empty()) members.emplace_back("refresh_token", "\"" + refresh + "\"");
    res.set_content(tokenLayout(members), content_type::kSignInJson);
}

bool isLoopback(const std::string& uri) {
    return uri.rfind("http://127.0.0.1:", 0) == 0 || uri.rfind("http://localhost:", 0) == 0;
}
} // namespace

bool authorised(Service& service, const httplib::Request& req, httplib::Response& res) {
    // On the API paths "key" is the API key; export links use it for the file.
    if (req.path.rfind("/drive/", 0) == 0 && req.has_param("key") &&
        req.get_param_value("key") != service.options.apiKey) {
        replyApiError(res, 400, "keyInvalid", "Bad Request");
        return false;
    }
    std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    bool ok = false;
    if (header.rfind(prefix, 0) == 0) {
        std::lock_guard<std::mutex> guard(service.lock);
        auto it = service.accessTokens.find(header.substr(prefix.size()));
        ok = it != service.accessTokens.end() && std::chrono::steady_clock::now() < it->second;
    }
    if (!ok) replyApiError(res, 401, "authError", "Invalid Credentials", "header", "Authorization");
    return ok;
}

void exchangeToken(Service& service, const httplib::Request& req, httplib::Response& res) {
    const EmulatorOptions& options = service.options;
    std::string grant = req.get_param_value("grant_type");
    if (req.get_param_value("client_id") != options.clientId ||
        req.get_param_value("client_secret") != options.clientSecret)
        return replySignInError(res, "invalid_grant");
    std::lock_guard<std::mutex> guard(service.lock);
    if (grant == "authorization_code") {
        auto it = service.codes.find(req.get_param_value("code"));
        if (it == service.codes.end() || !it->second) return replySignInError(res, "invalid_grant");
        it->second = false;
        std::string refresh = newToken(service.rng, kRefreshToken);
        service.refreshTokens[refresh] = true;
        replyTokens(res, service.newAccessTokenLocked(kAccessToken), options.tokenLifetime,
                    refresh);
    } else if (grant == "refresh_token") {
        if (!service.refreshTokens.count(req.get_param_value("refresh_token")))
            return replySignInError(res, "invalid_grant");
        replyTokens(res, service.newAccessTokenLocked(kAccessToken), options.tokenLifetime, "");
    } else {
        replySignInError(res, "unsupported_grant_type");
    }
}

void consentPage(Service& service, const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("client_id") != service.options.clientId) {
        res.status = 400;
        res.set_content("Error 401: invalid_client", content_type::kSignInHtml);
        return;
    }
    std::string code = service.issueCode();
    std::string redirect = req.get_param_value("redirect_uri");
    if (isLoopback(redirect)) {
        res.status = 302;
        // The state the application sent comes back with the code.
        std::string state =
            req.has_param("state")
                ? "&state=" + httplib::detail::encode_query_param(req.get_param_value("state"))
                : "";
        res.set_header("Location", redirect +
                                       (redirect.find('?') == std::string::npos ? "?" : "&") +
                                       "code=" + httplib::detail::encode_query_param(code) + state);
        return;
    }
    res.set_content("<html><body><p>Please copy this code, switch to your application and "
                    "paste it there:</p>"
                    "<textarea id=\"code\" readonly>" +
                        code + "</textarea></body></html>",
                    content_type::kSignInHtml);
}

void tokenInfo(Service& service, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> guard(service.lock);
    auto it = service.accessTokens.find(req.get_param_value("access_token"));
    auto now = std::chrono::steady_clock::now();
    if (it == service.accessTokens.end() || now >= it->second) {
        replyJson(res, 400,
                  dump1(ojson{{"error", "invalid_token"}, {"error_description", "Invalid Value"}}));
        return;
    }
    auto left = std::chrono::duration_cast<std::chrono::seconds>(it->second - now).count();
    const std::string& client = service.options.clientId;
    replyJson(res, 200,
              dump1(ojson{{"issued_to", client},
                          {"audience", client},
                          {"scope", "https://www.googleapis.com/auth/drive"},
                          {"expires_in", left},
                          {"access_type", "offline"}}));
}

} // namespace emu
