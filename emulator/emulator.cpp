#include "emulator.h"

#include "render.h"
#include "tls.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <netinet/tcp.h>
#include <optional>
#include <random>
#include <sstream>

namespace emu {

namespace {
bool globMatch(const char* pattern, const char* text) {
    if (*pattern == 0) return *text == 0;
    if (*pattern == '*')
        return globMatch(pattern + 1, text) || (*text != 0 && globMatch(pattern, text + 1));
    return *text != 0 && *pattern == *text && globMatch(pattern + 1, text + 1);
}

std::string randomText(std::mt19937_64& rng, size_t n, const char* alphabet) {
    std::string out;
    size_t size = std::strlen(alphabet);
    for (size_t i = 0; i < n; ++i) out += alphabet[rng() % size];
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A parsed files.list query: the conditions the handler and careful clients use.
struct Query {
    std::optional<bool> trashed;
    std::optional<std::string> parent;
    std::optional<std::string> title;
    std::optional<std::string> mimeType;
    bool ok = true;
};

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// Reads a quoted value ('...' with \' escapes) at the start of text.
std::optional<std::string> quoted(const std::string& text, size_t& end) {
    if (text.empty() || text[0] != '\'') return std::nullopt;
    std::string value;
    for (size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size())
            value += text[++i];
        else if (text[i] == '\'') {
            end = i + 1;
            return value;
        } else
            value += text[i];
    }
    return std::nullopt;
}

Query parseQuery(const std::string& q) {
    Query query;
    std::string rest = q;
    while (!trim(rest).empty()) {
        size_t split = lower(rest).find(" and ");
        std::string clause = trim(rest.substr(0, split));
        rest = split == std::string::npos ? "" : rest.substr(split + 5);
        std::string lc = lower(clause);
        std::string compact;
        for (char c : lc)
            if (c != ' ') compact += c;
        if (compact == "trashed=false")
            query.trashed = false;
        else if (compact == "trashed=true")
            query.trashed = true;
        else if (!clause.empty() && clause[0] == '\'') {
            size_t end = 0;
            auto value = quoted(clause, end);
            if (!value || lower(trim(clause.substr(end))) != "in parents")
                query.ok = false;
            else
                query.parent = *value;
        } else if (lc.rfind("title", 0) == 0 || lc.rfind("mimetype", 0) == 0) {
            bool isTitle = lc.rfind("title", 0) == 0;
            std::string after = trim(clause.substr(isTitle ? 5 : 8));
            size_t end = 0;
            std::optional<std::string> value;
            if (!after.empty() && after[0] == '=') value = quoted(trim(after.substr(1)), end);
            if (!value)
                query.ok = false;
            else if (isTitle)
                query.title = *value;
            else
                query.mimeType = *value;
        } else {
            query.ok = false;
        }
    }
    return query;
}

std::string base64(const std::string& data) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
        for (int k = 3; k >= 0; --k) out += table[(v >> (6 * k)) & 63];
    }
    if (i < data.size()) {
        uint32_t v = uint8_t(data[i]) << 16;
        if (i + 1 < data.size()) v |= uint8_t(data[i + 1]) << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < data.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}
} // namespace

struct Emulator::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    mutable std::mutex lock;
    std::vector<Fault> faults;
    std::vector<RequestRecord> log;
    std::map<std::string, bool> codes; // code -> still valid
    std::map<std::string, std::chrono::steady_clock::time_point> accessTokens; // token -> expiry
    std::map<std::string, bool> refreshTokens;
    std::map<std::string, std::pair<std::string, size_t>>
        pageTokens; // token -> (query key, offset)
    std::mt19937_64 rng{20180114};
    std::string scheme;
};

Emulator::Emulator(EmulatorOptions options)
    : options_(std::move(options)), state_(options_.idSeed), impl_(std::make_unique<Impl>()) {
    for (const std::string& code : options_.oneTimeCodes) impl_->codes[code] = true;
}

Emulator::~Emulator() {
    stop();
}

std::string Emulator::baseUrl() const {
    return std::string(options_.tls ? "https" : "http") + "://" + options_.host + ":" +
           std::to_string(port_);
}

void Emulator::addFault(Fault fault) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->faults.push_back(std::move(fault));
}

bool Emulator::addFaults(const std::string& text, std::string& error) {
    nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded() || !(body.is_object() || body.is_array())) {
        error = "faults are a JSON object or a list of them";
        return false;
    }
    for (const auto& f : body.is_array() ? body : nlohmann::json::array({body})) {
        if (!f.is_object()) {
            error = "a fault is a JSON object";
            return false;
        }
        Fault fault;
        fault.method = f.value("method", "");
        fault.pattern = f.value("path", "*");
        fault.nth = f.value("nth", 1);
        fault.times = f.value("times", 1);
        std::string kind = f.value("kind", "status");
        fault.kind = kind == "truncate" ? Fault::Truncate
                     : kind == "stall"  ? Fault::Stall
                     : kind == "drop"   ? Fault::Drop
                     : kind == "empty"  ? Fault::Empty
                                        : Fault::Status;
        fault.status = f.value("status", 500);
        fault.reason = f.value("reason", fault.status == 403   ? "userRateLimitExceeded"
                                         : fault.status == 429 ? "rateLimitExceeded"
                                                               : "backendError");
        fault.retryAfter = f.value("retryAfter", 0);
        fault.cutAfter = f.value("cutAfter", 0);
        fault.stallMs = f.value("stallMs", 0);
        addFault(fault);
    }
    return true;
}

void Emulator::clearFaults() {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->faults.clear();
}

std::vector<RequestRecord> Emulator::requests() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->log;
}

void Emulator::clearRequests() {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->log.clear();
}

std::string Emulator::issueCode() {
    std::lock_guard<std::mutex> guard(impl_->lock);
    // Real codes carry '/' and may carry other characters a form must encode.
    std::string code =
        "4/" +
        randomText(impl_->rng, 20,
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") +
        "+x=";
    impl_->codes[code] = true;
    return code;
}

std::string Emulator::issueAccessToken() {
    std::lock_guard<std::mutex> guard(impl_->lock);
    std::string token =
        "ya29." + randomText(impl_->rng, 40,
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
    impl_->accessTokens[token] =
        std::chrono::steady_clock::now() + std::chrono::seconds(options_.tokenLifetime);
    return token;
}

bool Emulator::writeClientSettings(const std::string& folder, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::ofstream conf(folder + "/cirrusvol.conf");
    conf << "# Written by cirrusvol-emulator for " << baseUrl() << "\n"
         << "client_id = " << options_.clientId << "\n"
         << "client_secret = " << options_.clientSecret << "\n"
         << "api_key = " << options_.apiKey << "\n"
         << "api_host = " << baseUrl() << "\n"
         << "accounts_host = " << baseUrl() << "\n";
    if (options_.tls) conf << "ca_file = " << caFile_ << "\n";
    std::ofstream code(folder + "/google_drive_client_code");
    code << issueCode() << "\n";
    if (!conf || !code) {
        error = "cannot write client settings into " + folder;
        return false;
    }
    return true;
}

void Emulator::stop() {
    if (impl_->server) impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->server.reset();
}

bool Emulator::start(std::string& error) {
    if (!options_.stateFolder.empty() && !state_.persistIn(options_.stateFolder, error))
        return false;
    bool fresh = state_.list(std::nullopt, std::nullopt).empty();
    if (fresh && options_.seed == "demo") seedDemo(state_);
    if (fresh && !options_.importFolder.empty() &&
        !importFolder(state_, options_.importFolder, error))
        return false;

    if (options_.tls) {
        std::string folder = options_.tlsFolder;
        if (folder.empty()) {
            char pattern[] = "/tmp/cirrusvol-emulator-tls-XXXXXX";
            if (mkdtemp(pattern) == nullptr) {
                error = "cannot make a folder for the test certificates";
                return false;
            }
            folder = pattern;
        }
        if (!makeTestCertificates(folder, error)) return false;
        caFile_ = folder + "/ca.pem";
        impl_->server = std::make_unique<httplib::SSLServer>((folder + "/server.pem").c_str(),
                                                             (folder + "/server.key").c_str());
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *impl_->server;
    if (!server.is_valid()) {
        error = "cannot set up the server";
        return false;
    }
    // Answers go out at once: no wait for the peer's delayed acknowledgement.
    server.set_socket_options([](socket_t sock) {
        int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    });
    server.set_keep_alive_max_count(1000000);
    server.set_keep_alive_timeout(60);
    server.set_payload_max_length(static_cast<size_t>(1) << 34);
    Impl& im = *impl_;
    const EmulatorOptions& opt = options_;
    DriveState& st = state_;

    auto links = [this] { return Links{baseUrl()}; };
    auto json = [](httplib::Response& res, int status, const std::string& body) {
        res.status = status;
        res.set_content(body, "application/json; charset=UTF-8");
    };
    auto apiError = [json](httplib::Response& res, int status, const std::string& reason,
                           const std::string& message, const std::string& locationType = "",
                           const std::string& location = "") {
        json(res, status, errorEnvelope(status, reason, message, locationType, location));
    };
    // Every API call needs a valid bearer token; a given key must be ours.
    auto authorised = [&im, &opt, apiError](const httplib::Request& req, httplib::Response& res) {
        // On the API paths "key" is the API key; export links use it for the file.
        if (req.path.rfind("/drive/", 0) == 0 && req.has_param("key") &&
            req.get_param_value("key") != opt.apiKey) {
            apiError(res, 400, "keyInvalid", "Bad Request");
            return false;
        }
        std::string header = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        bool ok = false;
        if (header.rfind(prefix, 0) == 0) {
            std::lock_guard<std::mutex> guard(im.lock);
            auto it = im.accessTokens.find(header.substr(prefix.size()));
            ok = it != im.accessTokens.end() && std::chrono::steady_clock::now() < it->second;
        }
        if (!ok) apiError(res, 401, "authError", "Invalid Credentials", "header", "Authorization");
        return ok;
    };
    auto resource = [this, links](const DriveFile& f) {
        return fileResource(f, state_.rootId(), links(), state_.userName, state_.userEmail);
    };
    auto notFound = [apiError](httplib::Response& res, const std::string& id) {
        apiError(res, 404, "notFound", "File not found: " + id + ".", "parameter", "fileId");
    };

    // Each request is logged before its answer leaves, so that a client that has
    // its answer finds the request in the log.
    auto record = [&im](const httplib::Request& req, const httplib::Response& res) {
        RequestRecord entry;
        entry.method = req.method;
        entry.path = req.path;
        for (const auto& [k, v] : req.params)
            entry.query += (entry.query.empty() ? "" : "&") + k + "=" + v;
        for (const auto& [k, v] : req.headers) {
            std::string value = v;
            if (lower(k) == "authorization")
                value = value.rfind("Bearer ", 0) == 0 ? "Bearer ***" : "***";
            entry.headers.emplace_back(k, value);
        }
        entry.bodySize = req.body.size();
        entry.status = res.status;
        std::lock_guard<std::mutex> guard(im.lock);
        im.log.push_back(std::move(entry));
    };

    server.set_pre_routing_handler([&im, &opt, record](const httplib::Request& req,
                                                       httplib::Response& res) {
        if (opt.latencyMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(opt.latencyMs));
        if (req.path.rfind("/_admin", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
        int stallMs = 0;
        std::optional<Fault> answered;
        {
            std::lock_guard<std::mutex> guard(im.lock);
            for (Fault& f : im.faults) {
                if (!f.method.empty() && f.method != req.method) continue;
                if (!globMatch(f.pattern.c_str(), req.path.c_str())) continue;
                int n = ++f.seen;
                if (n < f.nth || (f.times > 0 && n >= f.nth + f.times)) continue;
                if (f.kind == Fault::Status || f.kind == Fault::Empty) {
                    answered = f;
                    break;
                }
                if (f.kind == Fault::Stall) stallMs += f.stallMs;
                if (f.kind == Fault::Truncate || f.kind == Fault::Drop)
                    res.set_header("X-Emulator-Cut",
                                   std::to_string(f.kind == Fault::Drop ? 0 : f.cutAfter));
            }
        }
        if (stallMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
        if (!answered) return httplib::Server::HandlerResponse::Unhandled;
        res.status = answered->status;
        if (answered->kind == Fault::Empty) {
            record(req, res);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (answered->retryAfter > 0)
            res.set_header("Retry-After", std::to_string(answered->retryAfter));
        std::string message = answered->status == 429 ? "Rate Limit Exceeded" : answered->reason;
        res.set_content(errorEnvelope(answered->status, answered->reason, message),
                        "application/json; charset=UTF-8");
        record(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    // A cut reply: the headers promise the whole body, the connection ends early.
    server.set_post_routing_handler([record](const httplib::Request& req, httplib::Response& res) {
        if (req.path.rfind("/_admin", 0) != 0) record(req, res);
        if (!res.has_header("X-Emulator-Cut")) return;
        size_t cut = std::stoul(res.get_header_value("X-Emulator-Cut"));
        res.headers.erase("X-Emulator-Cut");
        auto body = std::make_shared<std::string>(std::move(res.body));
        res.body.clear();
        size_t length = body->size() > cut ? body->size() : cut + 1;
        std::string type = res.get_header_value("Content-Type");
        res.set_content_provider(length, type.empty() ? "application/octet-stream" : type.c_str(),
                                 [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset < cut && offset < body->size()) {
                                         size_t n = std::min(cut, body->size()) - offset;
                                         sink.write(body->data() + offset, n);
                                         return true;
                                     }
                                     return false;
                                 });
    });
    // --- OAuth2 ---
    server.Post(
        "/o/oauth2/token", [&im, &opt](const httplib::Request& req, httplib::Response& res) {
            auto invalid = [&res] {
                res.status = 400;
                res.set_content("{\n  \"error\" : \"invalid_grant\"\n}",
                                "application/json; charset=utf-8");
            };
            std::string grant = req.get_param_value("grant_type");
            if (req.get_param_value("client_id") != opt.clientId ||
                req.get_param_value("client_secret") != opt.clientSecret)
                return invalid();
            std::lock_guard<std::mutex> guard(im.lock);
            auto newToken = [&] {
                std::string token =
                    "ya29." +
                    randomText(im.rng, 60,
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.");
                im.accessTokens[token] =
                    std::chrono::steady_clock::now() + std::chrono::seconds(opt.tokenLifetime);
                return token;
            };
            if (grant == "authorization_code") {
                auto it = im.codes.find(req.get_param_value("code"));
                if (it == im.codes.end() || !it->second) return invalid();
                it->second = false;
                std::string refresh =
                    "1/" +
                    randomText(im.rng, 43,
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=");
                im.refreshTokens[refresh] = true;
                res.set_content(tokenLayout({{"access_token", "\"" + newToken() + "\""},
                                             {"token_type", "\"Bearer\""},
                                             {"expires_in", std::to_string(opt.tokenLifetime)},
                                             {"refresh_token", "\"" + refresh + "\""}}),
                                "application/json; charset=utf-8");
            } else if (grant == "refresh_token") {
                if (!im.refreshTokens.count(req.get_param_value("refresh_token"))) return invalid();
                res.set_content(tokenLayout({{"access_token", "\"" + newToken() + "\""},
                                             {"token_type", "\"Bearer\""},
                                             {"expires_in", std::to_string(opt.tokenLifetime)}}),
                                "application/json; charset=utf-8");
            } else {
                res.status = 400;
                res.set_content("{\n  \"error\" : \"unsupported_grant_type\"\n}",
                                "application/json; charset=utf-8");
            }
        });
    // The consent page: this emulator's user always allows. A loopback redirect
    // URI receives the code; the out-of-band one shows it.
    server.Get("/o/oauth2/auth", [this, &opt](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("client_id") != opt.clientId) {
            res.status = 400;
            res.set_content("Error 401: invalid_client", "text/html; charset=utf-8");
            return;
        }
        std::string code = issueCode();
        std::string redirect = req.get_param_value("redirect_uri");
        if (redirect.rfind("http://127.0.0.1:", 0) == 0 ||
            redirect.rfind("http://localhost:", 0) == 0) {
            res.status = 302;
            res.set_header("Location", redirect +
                                           (redirect.find('?') == std::string::npos ? "?" : "&") +
                                           "code=" + httplib::detail::encode_query_param(code));
            return;
        }
        res.set_content("<html><body><p>Please copy this code, switch to your application and "
                        "paste it there:</p>"
                        "<textarea id=\"code\" readonly>" +
                            code + "</textarea></body></html>",
                        "text/html; charset=utf-8");
    });
    server.Post("/oauth2/v1/tokeninfo", [&im, &opt, json](const httplib::Request& req,
                                                          httplib::Response& res) {
        std::lock_guard<std::mutex> guard(im.lock);
        auto it = im.accessTokens.find(req.get_param_value("access_token"));
        auto now = std::chrono::steady_clock::now();
        if (it == im.accessTokens.end() || now >= it->second) {
            json(res, 400,
                 dump1(ojson{{"error", "invalid_token"}, {"error_description", "Invalid Value"}}));
            return;
        }
        auto left = std::chrono::duration_cast<std::chrono::seconds>(it->second - now).count();
        json(res, 200,
             dump1(ojson{{"issued_to", opt.clientId},
                         {"audience", opt.clientId},
                         {"scope", "https://www.googleapis.com/auth/drive"},
                         {"expires_in", left},
                         {"access_type", "offline"}}));
    });

    // --- Drive API ---
    server.Get("/drive/v2/about", [&st, authorised, json](const httplib::Request& req,
                                                          httplib::Response& res) {
        if (!authorised(req, res)) return;
        ojson j;
        j["kind"] = "drive#about";
        j["etag"] = "\"" + md5Hex("about" + std::to_string(st.bytesUsed())).substr(0, 27) + "\"";
        j["name"] = st.userName;
        j["user"] = {{"kind", "drive#user"},
                     {"displayName", st.userName},
                     {"isAuthenticatedUser", true},
                     {"permissionId", "00000000000000000001"},
                     {"emailAddress", st.userEmail}};
        j["quotaBytesTotal"] = std::to_string(st.quotaTotal);
        j["quotaBytesUsed"] = std::to_string(st.bytesUsed());
        j["quotaBytesUsedAggregate"] = std::to_string(st.bytesUsed());
        j["quotaBytesUsedInTrash"] = "0";
        j["quotaType"] = "LIMITED";
        j["rootFolderId"] = st.rootId();
        j["domainSharingPolicy"] = "allowedWithWarning";
        json(res, 200, dump1(j));
    });

    server.Get("/drive/v2/files", [&im, &st, authorised, json, apiError, resource,
                                   this](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        std::string q = req.get_param_value("q");
        Query query = parseQuery(q);
        if (!query.ok) return apiError(res, 400, "invalid", "Invalid query", "parameter", "q");
        int maxResults = req.has_param("maxResults")
                             ? std::atoi(req.get_param_value("maxResults").c_str())
                             : 100;
        if (maxResults < 1) maxResults = 1;
        if (maxResults > 1000) maxResults = 1000;
        size_t offset = 0;
        if (req.has_param("pageToken")) {
            std::lock_guard<std::mutex> guard(im.lock);
            auto it = im.pageTokens.find(req.get_param_value("pageToken"));
            if (it == im.pageTokens.end() || it->second.first != q)
                return apiError(res, 400, "invalid", "Invalid Value", "parameter", "pageToken");
            offset = it->second.second;
        }
        std::string parent =
            query.parent ? (*query.parent == "root" ? st.rootId() : *query.parent) : "";
        auto match = [&](const DriveFile& f) {
            return (!query.trashed || f.trashed == *query.trashed) &&
                   (!query.parent || f.parent == parent) &&
                   (!query.title || f.title == *query.title) &&
                   (!query.mimeType || f.mimeType == *query.mimeType);
        };
        size_t total = 0;
        std::vector<DriveFile> items =
            st.page(match, offset, static_cast<size_t>(maxResults), total);
        ojson j;
        j["kind"] = "drive#fileList";
        j["etag"] = "\"" + md5Hex(q + std::to_string(total)).substr(0, 27) + "\"";
        std::string self = baseUrl() + "/drive/v2/files?maxResults=" + std::to_string(maxResults) +
                           (q.empty() ? "" : "&q=" + httplib::detail::encode_query_param(q));
        j["selfLink"] = self;
        size_t end = offset + items.size();
        if (end < total) {
            std::lock_guard<std::mutex> guard(im.lock);
            std::string token =
                base64(randomText(im.rng, 30, "abcdefghijklmnopqrstuvwxyz0123456789~!*") + "|" +
                       std::to_string(end));
            im.pageTokens[token] = {q, end};
            j["nextPageToken"] = token;
            j["nextLink"] = self + "&pageToken=" + httplib::detail::encode_query_param(token);
        }
        j["items"] = ojson::array();
        for (const DriveFile& f : items) j["items"].push_back(resource(f));
        json(res, 200, dump1(j));
    });

    server.Get(R"(/drive/v2/files/([^/]+))",
               [&st, authorised, json, resource, notFound](const httplib::Request& req,
                                                           httplib::Response& res) {
                   if (!authorised(req, res)) return;
                   auto f = st.get(req.matches[1]);
                   if (!f) return notFound(res, req.matches[1]);
                   json(res, 200, dump1(resource(*f)));
               });

    server.Post("/drive/v2/files", [&st, authorised, json, apiError,
                                    resource](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object())
            return apiError(res, 400, "parseError", "Parse Error");
        std::string title = body.value("title", "Untitled");
        std::string mime = body.value("mimeType", "application/octet-stream");
        std::string parent = "root";
        if (body.contains("parents") && body["parents"].is_array() && !body["parents"].empty())
            parent = body["parents"][0].value("id", "root");
        if (parent != "root" &&
            (!st.exists(parent) || !st.get(parent).value_or(DriveFile{}).isFolder()) &&
            parent != st.rootId())
            return apiError(res, 404, "notFound", "File not found: " + parent + ".", "other",
                            "file");
        std::string id = st.add(title, mime, parent);
        json(res, 200, dump1(resource(*st.get(id))));
    });

    server.Patch(R"(/drive/v2/files/([^/]+))", [&st, authorised, json, apiError, resource,
                                                notFound](const httplib::Request& req,
                                                          httplib::Response& res) {
        if (!authorised(req, res)) return;
        std::string id = req.matches[1];
        if (!st.get(id)) return notFound(res, id);
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object())
            return apiError(res, 400, "parseError", "Parse Error");
        std::optional<std::string> title, parent;
        std::optional<bool> trashed;
        if (body.contains("title") && body["title"].is_string())
            title = body["title"].get<std::string>();
        if (body.contains("parents") && body["parents"].is_array() && !body["parents"].empty()) {
            parent = body["parents"][0].value("id", "root");
            if (*parent != "root" && *parent != st.rootId() && !st.exists(*parent))
                return apiError(res, 404, "notFound", "File not found: " + *parent + ".", "other",
                                "file");
        }
        if (body.contains("labels") && body["labels"].is_object() &&
            body["labels"].contains("trashed"))
            trashed = body["labels"]["trashed"].get<bool>();
        st.update(id, title, parent, trashed);
        json(res, 200, dump1(resource(*st.get(id))));
    });

    auto uploadContent = [&st, authorised, json, resource, notFound](const httplib::Request& req,
                                                                     httplib::Response& res) {
        if (!authorised(req, res)) return;
        std::string id = req.matches[1];
        auto f = st.get(id);
        if (!f || f->isFolder() || f->isNative()) return notFound(res, id);
        st.setContent(id, req.body);
        json(res, 200, dump1(resource(*st.get(id))));
    };
    server.Put(R"(/upload/drive/v2/files/([^/]+))", uploadContent);
    server.Post("/upload/drive/v2/files", [&st, authorised, json, resource](
                                              const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        std::string id = st.add("Untitled", "application/octet-stream", "root", req.body);
        json(res, 200, dump1(resource(*st.get(id))));
    });

    // --- content ---
    server.Get(R"(/docs/securesc/([^/]+))", [&st, authorised](const httplib::Request& req,
                                                              httplib::Response& res) {
        if (!authorised(req, res)) return;
        auto f = st.get(req.matches[1]);
        if (!f || f->isFolder() || f->isNative()) {
            res.status = 404;
            res.set_content("Not Found", "text/html");
            return;
        }
        std::shared_ptr<const std::string> data = f->data; // kept alive while answering
        const std::string& content = *data;
        size_t size = content.size();
        // The bytes stream from the shared content without a copy, unless a fault
        // is to cut them (the cut works on a body).
        auto answer = [&res, data](size_t first, size_t length) {
            if (res.has_header("X-Emulator-Cut")) {
                res.set_content(data->substr(first, length), "application/octet-stream");
                return;
            }
            res.set_content_provider(
                length, "application/octet-stream",
                [data, first](size_t offset, size_t want, httplib::DataSink& sink) {
                    sink.write(data->data() + first + offset, std::min<size_t>(want, 1 << 20));
                    return true;
                });
        };
        // Ranges are answered here, not by the server library.
        std::string range = req.get_header_value("Range");
        const_cast<httplib::Request&>(req).ranges.clear();
        if (range.empty()) {
            res.status = 200;
            answer(0, size);
            return;
        }
        unsigned long long first = 0, last = 0;
        bool open = false;
        char tail = 0;
        int n = std::sscanf(range.c_str(), "bytes=%llu-%llu%c", &first, &last, &tail);
        if (n < 1) {
            if (std::sscanf(range.c_str(), "bytes=%llu-%c", &first, &tail) == 1) open = true;
        } else if (n == 1) {
            open = true;
        }
        bool valid = n == 2 || open;
        if (!valid || (n == 2 && last < first)) {
            res.status = 200; // an unreadable range is ignored, as the real service does
            answer(0, size);
            return;
        }
        if (size == 0 || first >= size) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            res.set_content("", "text/html");
            return;
        }
        if (open || last >= size) last = size - 1;
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                            std::to_string(last) + "/" + std::to_string(size));
        answer(first, last - first + 1);
    });

    auto exportHandler = [&st, authorised](const httplib::Request& req, httplib::Response& res,
                                           const char* idParam) {
        if (!authorised(req, res)) return;
        auto f = st.get(req.get_param_value(idParam));
        std::string format = req.get_param_value("exportFormat");
        if (!f || !f->isNative()) {
            res.status = 404;
            res.set_content("Not Found", "text/html");
            return;
        }
        for (const auto& [name, mime] : exportFormats(*f)) {
            if (name == format) {
                res.status = 200;
                res.set_content(exportContent(*f, format), mime.c_str());
                return;
            }
        }
        res.status = 400;
        res.set_content("Bad export format", "text/html");
    };
    server.Get("/feeds/download/documents/export/Export",
               [exportHandler](const httplib::Request& req, httplib::Response& res) {
                   exportHandler(req, res, "id");
               });
    server.Get("/feeds/download/spreadsheets/Export",
               [exportHandler](const httplib::Request& req, httplib::Response& res) {
                   exportHandler(req, res, "key");
               });

    // --- inspection (loopback only, unauthenticated) ---
    server.Get("/_admin/requests", [this, json](const httplib::Request&, httplib::Response& res) {
        ojson list = ojson::array();
        for (const RequestRecord& r : requests()) {
            ojson headers = ojson::object();
            for (const auto& [k, v] : r.headers) headers[k] = v;
            list.push_back({{"method", r.method},
                            {"path", r.path},
                            {"query", r.query},
                            {"headers", headers},
                            {"bodySize", r.bodySize},
                            {"status", r.status}});
        }
        json(res, 200, dump1(list));
    });
    server.Delete("/_admin/requests", [this](const httplib::Request&, httplib::Response& res) {
        clearRequests();
        res.status = 204;
    });
    server.Get("/_admin/state", [&st, json](const httplib::Request&, httplib::Response& res) {
        ojson list = ojson::array();
        for (const FileSummary& f : st.summary())
            list.push_back({{"id", f.id},
                            {"title", f.title},
                            {"parent", f.parent},
                            {"mimeType", f.mimeType},
                            {"trashed", f.trashed},
                            {"size", f.size},
                            {"md5", f.md5}});
        json(res, 200, dump1(ojson{{"rootId", st.rootId()}, {"files", list}}));
    });
    server.Post("/_admin/codes", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(issueCode() + "\n", "text/plain");
    });
    server.Post("/_admin/faults",
                [this, json](const httplib::Request& req, httplib::Response& res) {
                    std::string error;
                    if (!addFaults(req.body, error))
                        return json(res, 400, dump1(ojson{{"error", error}}));
                    res.status = 204;
                });
    server.Delete("/_admin/faults", [this](const httplib::Request&, httplib::Response& res) {
        clearFaults();
        res.status = 204;
    });

    port_ = options_.port == 0
                ? server.bind_to_any_port(options_.host)
                : (server.bind_to_port(options_.host, options_.port) ? options_.port : -1);
    if (port_ <= 0) {
        error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
        return false;
    }
    impl_->thread = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

} // namespace emu
