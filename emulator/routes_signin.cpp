// Sign-in: the bearer check of every API call, and the consent, token,
// token-information and revocation endpoints, as the service runs them for an
// installed application: loopback redirects only (the out-of-band one on
// request), codes bound to their consent's redirect URI, the client
// authenticated by its secret in the form or in a Basic header.
#include "code_proof.h"
#include "render.h"
#include "replies.h"
#include "routes.h"
#include "signin_store.h"
#include "text.h"
#include "tokens.h"

#include <iterator>

namespace emu {

namespace {
// Compared whole and case-sensitively by the consent check, the code exchange and the consent
// page, which then shows the code for copying instead of redirecting.
constexpr char kOutOfBand[] = "urn:ietf:wg:oauth:2.0:oob";
constexpr char kRealm[] = "Bearer realm=\"https://accounts.google.com/\"";

// The sign-in host's error reply: status with {"error" : code, "error_description" : text}.
void replySignInError(httplib::Response& res, int status, const std::string& code,
                      const std::string& description) {
    res.status = status;
    // tokenLayout is given each value as finished JSON text, so strings bring their own quotes
    // here and in replyTokens, while a number such as expires_in goes in bare.
    res.set_content(tokenLayout({{"error", "\"" + code + "\""},
                                 {"error_description", "\"" + description + "\""}}),
                    content_type::kSignInJson);
}

// The token endpoint's answer; refresh only when a new one was issued.
void replyTokens(httplib::Response& res, const std::string& access, int lifetime,
                 const std::string& refresh, const std::string& scope) {
    std::vector<std::pair<std::string, std::string>> members = {
        {"access_token", "\"" + access + "\""},
        {"token_type", "\"Bearer\""},
        {"expires_in", std::to_string(lifetime)}};
    if (!refresh.empty()) members.emplace_back("refresh_token", "\"" + refresh + "\"");
    // dump both quotes and escapes the scope, which for a code from the consent page is whatever
    // text the client sent.
    members.emplace_back("scope", ojson(scope).dump());
    res.set_content(tokenLayout(members), content_type::kSignInJson);
}

// http://127.0.0.1, http://localhost or http://[::1], with any port and path.
bool isLoopback(const std::string& uri) {
    for (const char* host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
        std::string prefix = host;
        if (uri.rfind(prefix, 0) != 0) continue;
        if (uri.size() == prefix.size() || uri[prefix.size()] == ':' || uri[prefix.size()] == '/')
            return true;
    }
    return false;
}

// The consent page's refusal: the page names "Error STATUS: code" and detail.
void replyConsentError(httplib::Response& res, int status, const std::string& code,
                       const std::string& detail) {
    res.status = status;
    res.set_content("<html><body><h1>Access blocked: this request is invalid</h1><p>Error " +
                        std::to_string(status) + ": " + code + "</p><p>" + detail +
                        "</p></body></html>",
                    content_type::kSignInHtml);
}

// Checks the redirect URI of a consent; false when refused (answered).
bool redirectAccepted(const Service& service, const std::string& redirect, httplib::Response& res) {
    if (redirect.empty()) {
        replyConsentError(res, 400, "invalid_request", "Missing required parameter: redirect_uri");
        return false;
    }
    // The out-of-band value is no loopback address, so it has to be settled before isLoopback is
    // asked; otherwise allowOob would have no effect and the refusal would read as a mismatch.
    if (redirect == kOutOfBand) {
        if (service.options.allowOob) return true;
        replyConsentError(res, 400, "invalid_request",
                          "The out-of-band (OOB) flow has been blocked in order to keep users "
                          "secure. Use a loopback redirect (http://127.0.0.1:PORT/) instead.");
        return false;
    }
    if (isLoopback(redirect)) return true;
    replyConsentError(res, 400, "redirect_uri_mismatch",
                      "The redirect URI in the request, " + redirect +
                          ", is not a loopback address: an installed application receives its "
                          "code on http://127.0.0.1:PORT/.");
    return false;
}

// The client a token request authenticates as, by client_secret_basic (an
// Authorization: Basic header) or client_secret_post (form values); false when
// refused (answered).
bool clientAuthenticated(const Service& service, const httplib::Request& req,
                         httplib::Response& res) {
    std::string id = req.get_param_value("client_id");
    std::string secret = req.get_param_value("client_secret");
    std::string header = req.get_header_value("Authorization");
    // A Basic header replaces both form values even when the form has them. The scheme matches in
    // either letter case; with another scheme the header is ignored and the form values count.
    if (lower(header.substr(0, 6)) == "basic ") {
        auto pair = unbase64(header.substr(6));
        // Undecodable base64 and a pair without a colon both end as npos and share one refusal.
        // The first colon splits, so "app:a:b" gives the id "app" and the secret "a:b".
        size_t colon = pair ? pair->find(':') : std::string::npos;
        if (colon == std::string::npos) {
            replySignInError(res, 401, "invalid_client", "Unauthorized");
            return false;
        }
        // client_secret_basic form-encodes each half before joining them, so decoding comes after
        // the split: a "%3A" in the id becomes a colon only when it can no longer pass for the
        // separator. The true also turns "+" into a space.
        id = httplib::detail::decode_url(pair->substr(0, colon), true);
        secret = httplib::detail::decode_url(pair->substr(colon + 1), true);
    }
    if (id.empty()) {
        replySignInError(res, 400, "invalid_request",
                         "Could not determine client ID from request.");
        return false;
    }
    if (id != service.options.clientId) {
        replySignInError(res, 401, "invalid_client", "The OAuth client was not found.");
        return false;
    }
    if (secret != service.options.clientSecret) {
        replySignInError(res, 401, "invalid_client", "Unauthorized");
        return false;
    }
    return true;
}

// grant_type=authorization_code; the caller holds the service's lock.
void exchangeCodeLocked(Service& service, const httplib::Request& req, httplib::Response& res) {
    // A spent code stays in the table with live false, so a second exchange gets the same answer
    // as an unknown code.
    auto it = service.codes.find(req.get_param_value("code"));
    if (it == service.codes.end() || !it->second.live)
        return replySignInError(res, 400, "invalid_grant", "Bad Request");
    SignInCode& code = it->second;
    std::string redirect = req.get_param_value("redirect_uri");
    // Tested apart from the binding below, because a code bound to no redirect URI would pass that
    // one.
    if (redirect == kOutOfBand && !service.options.allowOob)
        return replySignInError(res, 400, "invalid_request",
                                "The out-of-band (OOB) flow has been blocked.");
    // A bound code needs the identical string, so adding a final slash is already a mismatch. An
    // unbound code takes any redirect URI, or none.
    if (!code.redirectUri.empty() && redirect != code.redirectUri)
        return replySignInError(res, 400, "redirect_uri_mismatch", "Bad Request");
    // The proof key: a code from a consent with a challenge needs its verifier;
    // a verifier for a code whose consent had none is refused too, so that a
    // code made for another consent is never taken.
    bool hasVerifier = req.has_param("code_verifier");
    // An absent parameter and an empty one both read as "", which is why hasVerifier is kept
    // separately: a verifier sent empty is still checked, not treated as missing.
    std::string verifier = req.get_param_value("code_verifier");
    if (!code.codeChallenge.empty() && !hasVerifier)
        return replySignInError(res, 400, "invalid_grant", "Missing code verifier.");
    if (hasVerifier && !verifierMatches(verifier, code.codeChallenge))
        return replySignInError(res, 400, "invalid_grant", "Invalid code verifier.");
    // Spent only once the checks above have passed, so a refused exchange leaves the code usable
    // for a corrected try. It must also precede newAccessTokenLocked, whose save then records the
    // spent code together with its tokens.
    code.live = false;
    std::string refresh;
    if (code.offline) {
        refresh = newToken(service.rng, kRefreshToken);
        // Entered before the access token is made, because making that token is what saves the
        // tables.
        service.refreshTokens[refresh] = code.scope;
    }
    replyTokens(res, service.newAccessTokenLocked(kAccessToken, refresh, code.scope),
                service.options.tokenLifetime, refresh, code.scope);
}

// grant_type=refresh_token; the caller holds the service's lock.
void refreshLocked(Service& service, const httplib::Request& req, httplib::Response& res) {
    std::string refresh = req.get_param_value("refresh_token");
    auto it = service.refreshTokens.find(refresh);
    if (it == service.refreshTokens.end())
        return replySignInError(res, 400, "invalid_grant", "Token has been expired or revoked.");
    std::string scope = it->second;
    // The new access token belongs to the same grant, so revoking the refresh token ends it too.
    // The empty refresh argument leaves refresh_token out of the reply: the client goes on using
    // the one it has.
    replyTokens(res, service.newAccessTokenLocked(kAccessToken, refresh, scope),
                service.options.tokenLifetime, "", scope);
}
} // namespace

bool authorised(Service& service, const httplib::Request& req, httplib::Response& res) {
    // On the API paths "key" is the API key; export links use it for the file.
    if (req.path.rfind("/drive/", 0) == 0 && req.has_param("key") &&
        req.get_param_value("key") != service.options.apiKey) {
        // Decided before the token is looked at: a wrong key is refused even with a live token,
        // while a request without a key goes on to the token check.
        replyApiError(res, 400, "keyInvalid", "Bad Request");
        return false;
    }
    std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    // The access_token parameter counts only when there is no Authorization header. A header of
    // another scheme gives an empty token, and the parameter is not consulted.
    std::string token = header.rfind(prefix, 0) == 0 ? header.substr(prefix.size())
                        : header.empty()             ? req.get_param_value("access_token")
                                                     : "";
    // Only a request with no credentials gets "required". "Basic abc" leaves the token empty but
    // the header not, so it falls through to the lookup and is answered as invalid credentials.
    if (token.empty() && header.empty()) {
        res.set_header("WWW-Authenticate", kRealm);
        replyApiError(res, 401, "required", "Login Required", "header", "Authorization");
        return false;
    }
    bool ok = service.liveAccessToken(token);
    if (!ok) {
        res.set_header("WWW-Authenticate", std::string(kRealm) + ", error=\"invalid_token\"");
        replyApiError(res, 401, "authError", "Invalid Credentials", "header", "Authorization");
    }
    return ok;
}

void exchangeToken(Service& service, const httplib::Request& req, httplib::Response& res) {
    if (!clientAuthenticated(service, req, res)) return;
    std::string grant = req.get_param_value("grant_type");
    // The client check above reads just the request and the constant options, so it needs no lock.
    // From here the lock covers the whole grant: of two requests bringing the same code, the
    // second finds it spent.
    std::lock_guard<std::mutex> guard(service.lock);
    if (grant == "authorization_code") return exchangeCodeLocked(service, req, res);
    if (grant == "refresh_token") return refreshLocked(service, req, res);
    replySignInError(res, 400, "unsupported_grant_type", "Invalid grant_type: " + grant);
}

// Nobody is asked to approve: a valid request gets its code at once. The checks come before the
// first change of state, so a refused request makes no code and does not count as a consent.
// Refusals are shown as a page, not sent to the redirect URI.
void consentPage(Service& service, const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("client_id") != service.options.clientId)
        return replyConsentError(res, 401, "invalid_client", "The OAuth client was not found.");
    std::string redirect = req.get_param_value("redirect_uri");
    if (!redirectAccepted(service, redirect, res)) return;
    if (req.get_param_value("response_type") != "code")
        return replyConsentError(res, 400, "invalid_request",
                                 "Required parameter is missing or unsupported: response_type");
    if (req.get_param_value("scope").empty())
        return replyConsentError(res, 400, "invalid_request", "Missing required parameter: scope");
    SignInCode bound;
    bound.redirectUri = redirect;
    bound.scope = req.get_param_value("scope");
    // Either parameter alone starts the check, so a method sent without a challenge is examined
    // too instead of being dropped.
    if (req.has_param("code_challenge") || req.has_param("code_challenge_method")) {
        std::string problem = challengeProblem(req.get_param_value("code_challenge"),
                                               req.get_param_value("code_challenge_method"));
        if (!problem.empty()) return replyConsentError(res, 400, "invalid_request", problem);
        bound.codeChallenge = req.get_param_value("code_challenge");
    }
    {
        // The service hands out a refresh token on the first consent, and later
        // only when the client asks to be shown the consent again.
        std::lock_guard<std::mutex> guard(service.lock);
        // A first consent with access_type=offline gives true, a second one false, and a second
        // one with prompt "select_account consent" true again, since the word is searched for
        // within the value. consentGiven must be read before it is set below.
        bound.offline = req.get_param_value("access_type") == "offline" &&
                        (!service.consentGiven ||
                         req.get_param_value("prompt").find("consent") != std::string::npos);
        // Set by online consents as well, so an offline one after them needs the prompt.
        // issueCode's save is what writes this to the file.
        service.consentGiven = true;
    }
    // issueCode locks the mutex itself, so the block above must have released it first.
    std::string code = service.issueCode(bound);
    if (redirect == kOutOfBand) {
        res.set_content("<html><body><p>Please copy this code, switch to your application and "
                        "paste it there:</p>"
                        "<textarea id=\"code\" readonly>" +
                            code + "</textarea></body></html>",
                        content_type::kSignInHtml);
        return;
    }
    std::string query;
    // Returned whenever it was sent, even empty, and encoded so that "a&b" comes back as "a%26b"
    // and does not split the query.
    if (req.has_param("state"))
        query = "state=" + httplib::detail::encode_query_param(req.get_param_value("state")) + "&";
    query += "code=" + httplib::detail::encode_query_param(code) +
             "&scope=" + httplib::detail::encode_query_param(bound.scope);
    res.status = 302;
    // The redirect URI may have a query of its own: "/cb" continues with "?code=", but "/cb?x=1"
    // with "&code=".
    res.set_header("Location",
                   redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + query);
}

void tokenInfo(Service& service, const httplib::Request& req, httplib::Response& res) {
    // The token to look at: the access_token parameter, else the bearer token.
    std::string token = req.get_param_value("access_token");
    std::string header = req.get_header_value("Authorization");
    // Presence decides, not content: an access_token sent empty is looked up as "" and the header
    // is not used instead.
    if (!req.has_param("access_token") && header.rfind("Bearer ", 0) == 0) token = header.substr(7);
    std::lock_guard<std::mutex> guard(service.lock);
    auto it = service.accessTokens.find(token);
    auto now = std::chrono::steady_clock::now();
    // Expiry alone does not remove a token from the table, so finding it is not enough. As in
    // liveAccessToken, a token is already dead at the exact moment of its expiry.
    if (it == service.accessTokens.end() || now >= it->second.expiry) {
        replyJson(res, 400,
                  dump1(ojson{{"error", "invalid_token"}, {"error_description", "Invalid Value"}}));
        return;
    }
    // The cast drops the fraction: 59.9 seconds left are reported as 59, and a token in its last
    // second shows 0.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(it->second.expiry - now).count();
    const std::string& client = service.options.clientId;
    // Grants do not record a client, so both client members name the configured one. A token with
    // a refresh token behind it reads "offline"; one without, such as a token issued directly,
    // reads "online".
    replyJson(
        res, 200,
        dump1(ojson{{"issued_to", client},
                    {"audience", client},
                    {"scope", it->second.scope},
                    {"expires_in", left},
                    {"access_type", it->second.refreshToken.empty() ? "online" : "offline"}}));
}

void revokeToken(Service& service, const httplib::Request& req, httplib::Response& res) {
    std::string token = req.get_param_value("token");
    std::lock_guard<std::mutex> guard(service.lock);
    // Revoking either token of a grant ends the whole grant.
    std::string grant;
    // An access token leads to its grant through the refresh token stored with it; a refresh token
    // is itself the grant's key.
    auto access = service.accessTokens.find(token);
    if (access != service.accessTokens.end()) {
        grant = access->second.refreshToken;
        service.accessTokens.erase(access);
    } else if (service.refreshTokens.count(token)) {
        grant = token;
    } else {
        return replySignInError(res, 400, "invalid_token", "Token expired or revoked");
    }
    // An access token without a refresh token ends alone. Without this test the loop would compare
    // with "" and erase the other tokens that have none.
    if (!grant.empty()) {
        service.refreshTokens.erase(grant);
        for (auto it = service.accessTokens.begin(); it != service.accessTokens.end();)
            it = it->second.refreshToken == grant ? service.accessTokens.erase(it) : std::next(it);
    }
    // Makes the next offline consent count as a first one, so the client can get a refresh token
    // again. The save comes last to take in this and the removals.
    service.consentGiven = false;
    saveSignInLocked(service);
    res.set_content("{}", content_type::kSignInJson);
}

} // namespace emu
