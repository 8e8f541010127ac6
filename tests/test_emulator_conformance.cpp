// The emulator against what the service does, stated as data: each case of
// tests/conformance/emulator.json runs its steps (a request, the status and
// members expected of the answer, values to keep for later steps) against a
// fresh emulator with the demo drive.
//
// A step's request: method (GET), path, query (parameters, encoded here),
// headers ("Name: value"), and one of body (text), json (an object) or form
// (parameters, sent form-encoded); auth false leaves out the bearer token.
// Its expectations: status; headers (exact, or a prefix ending in '*'),
// headersContain, headersAbsent; body, bodyContains; json (JSON pointer ->
// value), present, absent, count (pointer -> number of members), differs
// (pointer -> a value it must not have). A gzip body is unpacked first.
// A step {"restart": true} in place of a request stops the emulator and starts
// it again on the same port; with the case's option "state" true the emulator
// keeps its state in a folder of its own, which the restart finds.
// save keeps a member (pointer), saveHeader a header's part (regex group 1,
// URL-decoded) and saveBody the body without its line end under a name for
// ${name}.
//
// ${...} in any text: base, token, clientId, clientSecret, apiKey, root,
// basic (client_secret_basic credentials), code (a fresh one-time code),
// id:TITLE (the first entry so titled that is not in the trash), enc:NAME
// (NAME's value URL-encoded) and the saved names.
#include "emulator.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "tokens.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <zlib.h>

#ifndef CIRRUSVOL_SOURCE_DIR
#define CIRRUSVOL_SOURCE_DIR "."
#endif

namespace {

using json = nlohmann::json;

struct Case {
    std::string name;
    json data;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

std::vector<Case> loadCases() {
    std::ifstream in(std::string(CIRRUSVOL_SOURCE_DIR) + "/tests/conformance/emulator.json");
    json all = json::parse(in, nullptr, false);
    if (all.is_discarded() || !all.contains("cases"))
        return {{"conformance_data_is_unreadable", json::object()}};
    std::vector<Case> cases;
    std::map<std::string, int> seen;
    for (const json& c : all["cases"]) {
        std::string name;
        for (char ch : c.value("name", std::string("unnamed")))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        if (seen[name]++ > 0) name += "_" + std::to_string(seen[name]);
        cases.push_back({name, c});
    }
    return cases;
}

// The object under key, or an empty one; unlike json::value(), no temporary
// that a loop over its items() would outlive.
const json& members(const json& j, const char* key) {
    static const json none = json::object();
    return j.contains(key) ? j[key] : none;
}

std::string gunzip(const std::string& data) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return "";
    std::string out;
    char buffer[16384];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    return status == Z_STREAM_END ? out : "(not gzip)";
}

std::string urlDecode(const std::string& text) {
    int length = 0;
    char* decoded =
        curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &length);
    std::string out(decoded, static_cast<size_t>(length));
    curl_free(decoded);
    return out;
}

class Conformance : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        const json& options = members(GetParam().data, "options");
        emu::EmulatorOptions& o = options_;
        o.allowOob = options.value("allowOob", false);
        o.seed = options.value("seed", "demo");
        if (options.value("state", false)) o.stateFolder = stateFolder.path();
        restart();
        token = emulator->issueAccessToken();
    }

    // A new emulator on the options, on the port of the first one.
    void restart() {
        emulator.reset();
        emulator = std::make_unique<emu::Emulator>(options_);
        std::string error;
        ASSERT_TRUE(emulator->start(error)) << error;
        options_.port = emulator->port();
    }

    std::string value(const std::string& key) {
        const emu::EmulatorOptions& o = emulator->options();
        if (key == "base") return emulator->baseUrl();
        if (key == "token") return token;
        if (key == "clientId") return o.clientId;
        if (key == "clientSecret") return o.clientSecret;
        if (key == "apiKey") return o.apiKey;
        if (key == "root") return emulator->state().rootId();
        if (key == "basic") return emu::base64(o.clientId + ":" + o.clientSecret);
        if (key == "code") return emulator->issueCode();
        if (key.rfind("enc:", 0) == 0) return urlEscape(value(key.substr(4)));
        if (key.rfind("id:", 0) == 0) {
            for (const auto& f : emulator->state().summary())
                if (f.title == key.substr(3) && !f.trashed) return f.id;
            ADD_FAILURE() << "no entry titled " << key.substr(3);
            return "";
        }
        if (saved.count(key)) return saved[key];
        ADD_FAILURE() << "nothing is known as ${" << key << "}";
        return "";
    }

    std::string fill(const std::string& text) {
        std::string out;
        size_t at = 0;
        for (size_t open; (open = text.find("${", at)) != std::string::npos;) {
            size_t close = text.find('}', open);
            if (close == std::string::npos) break;
            out += text.substr(at, open - at) + value(text.substr(open + 2, close - open - 2));
            at = close + 1;
        }
        return out + text.substr(at);
    }

    json fill(const json& j) {
        if (j.is_string()) return fill(j.get<std::string>());
        json out = j;
        if (j.is_object())
            for (auto& [k, v] : j.items()) out[k] = fill(v);
        if (j.is_array())
            for (size_t i = 0; i < j.size(); ++i) out[i] = fill(j[i]);
        return out;
    }

    std::string encodeParams(const json& params) {
        std::string out;
        for (const auto& [k, v] : params.items())
            out += (out.empty() ? "" : "&") + urlEscape(k) + "=" +
                   urlEscape(fill(v.get<std::string>()));
        return out;
    }

    HttpReply send(const json& request) {
        std::string method = request.value("method", "GET");
        std::string path = fill(request.value("path", "/"));
        if (request.contains("query"))
            path +=
                (path.find('?') == std::string::npos ? "?" : "&") + encodeParams(request["query"]);
        std::vector<std::string> headers;
        bool typed = false, authorization = false;
        for (const json& h : request.value("headers", json::array())) {
            std::string header = fill(h.get<std::string>());
            std::string name = header.substr(0, header.find(':'));
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            typed |= name == "content-type";
            authorization |= name == "authorization";
            headers.push_back(header);
        }
        if (request.value("auth", true) && !authorization)
            headers.push_back("Authorization: Bearer " + token);
        std::optional<std::string> body;
        if (request.contains("body")) body = fill(request["body"].get<std::string>());
        if (request.contains("json")) {
            body = fill(request["json"]).dump();
            if (!typed) headers.push_back("Content-Type: application/json");
        }
        if (request.contains("form")) {
            body = encodeParams(request["form"]);
            if (!typed) headers.push_back("Content-Type: application/x-www-form-urlencoded");
        }
        if (!body && method != "GET" && method != "DELETE") body = "";
        return httpRequest(method, emulator->baseUrl() + path, headers, body ? &*body : nullptr);
    }

    void check(const json& expect, HttpReply& r) {
        if (expect.contains("status")) {
            EXPECT_EQ(expect["status"].get<long>(), r.status) << r.body;
        }
        for (const auto& [name, wanted] : members(expect, "headers").items()) {
            std::string want = fill(wanted.get<std::string>());
            const std::string& got = r.headers[name];
            if (!want.empty() && want.back() == '*') {
                EXPECT_EQ(0u, got.rfind(want.substr(0, want.size() - 1), 0)) << name << ": " << got;
            } else {
                EXPECT_EQ(want, got) << name;
            }
        }
        for (const auto& [name, part] : members(expect, "headersContain").items())
            EXPECT_NE(std::string::npos, r.headers[name].find(fill(part.get<std::string>())))
                << name << ": " << r.headers[name];
        for (const json& name : expect.value("headersAbsent", json::array()))
            EXPECT_EQ(0u, r.headers.count(name.get<std::string>())) << name;
        if (r.headers.count("content-encoding") && r.headers["content-encoding"] == "gzip")
            r.body = gunzip(r.body);
        if (expect.contains("body")) {
            EXPECT_EQ(fill(expect["body"].get<std::string>()), r.body);
        }
        if (expect.contains("bodyContains")) {
            EXPECT_NE(std::string::npos,
                      r.body.find(fill(expect["bodyContains"].get<std::string>())))
                << r.body;
        }
        bool needsJson = false;
        for (const char* key : {"json", "present", "absent", "count", "differs"})
            needsJson |= expect.contains(key);
        if (!needsJson) return;
        json reply = json::parse(r.body, nullptr, false);
        ASSERT_FALSE(reply.is_discarded()) << "not JSON: " << r.body;
        for (const auto& [pointer, wanted] : members(expect, "json").items()) {
            json::json_pointer p(pointer);
            ASSERT_TRUE(reply.contains(p)) << pointer << " missing in " << r.body;
            EXPECT_EQ(fill(wanted), reply[p]) << pointer;
        }
        for (const json& pointer : expect.value("present", json::array()))
            EXPECT_TRUE(reply.contains(json::json_pointer(pointer.get<std::string>()))) << pointer;
        for (const json& pointer : expect.value("absent", json::array()))
            EXPECT_FALSE(reply.contains(json::json_pointer(pointer.get<std::string>()))) << pointer;
        for (const auto& [pointer, count] : members(expect, "count").items()) {
            json::json_pointer p(pointer);
            ASSERT_TRUE(reply.contains(p)) << pointer << " missing in " << r.body;
            EXPECT_EQ(count.get<size_t>(), reply[p].size()) << pointer;
        }
        for (const auto& [pointer, unwanted] : members(expect, "differs").items()) {
            json::json_pointer p(pointer);
            ASSERT_TRUE(reply.contains(p)) << pointer;
            EXPECT_NE(fill(unwanted), reply[p]) << pointer;
        }
    }

    void keep(const json& step, const HttpReply& r) {
        for (const auto& [name, pointer] : members(step, "save").items()) {
            json reply = json::parse(r.body, nullptr, false);
            json::json_pointer p(pointer.get<std::string>());
            ASSERT_TRUE(!reply.is_discarded() && reply.contains(p)) << name << ": " << r.body;
            saved[name] = reply[p].is_string() ? reply[p].get<std::string>() : reply[p].dump();
        }
        if (step.contains("saveBody")) {
            std::string body = r.body;
            while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
            saved[step["saveBody"].get<std::string>()] = body;
        }
        for (const auto& [name, from] : members(step, "saveHeader").items()) {
            std::smatch m;
            const std::string& header =
                r.headers.count(from["header"]) ? r.headers.at(from["header"]) : std::string();
            ASSERT_TRUE(
                std::regex_search(header, m, std::regex(from["pattern"].get<std::string>())))
                << name << " in " << header;
            saved[name] = urlDecode(m[1]);
        }
    }

    TempDir stateFolder; // used when the case's option "state" is true
    emu::EmulatorOptions options_;
    std::unique_ptr<emu::Emulator> emulator;
    std::string token;
    std::map<std::string, std::string> saved;
};

// A misspelt key would leave its expectation unchecked: every key must be known.
void expectKnownKeys(const json& object, std::initializer_list<const char*> known,
                     const char* where) {
    ASSERT_TRUE(object.is_object()) << where << " is not an object";
    for (const auto& [key, value] : object.items()) {
        bool found = false;
        for (const char* k : known) found |= key == k;
        EXPECT_TRUE(found) << "unknown key " << key << " in " << where;
    }
}

TEST_P(Conformance, Case) {
    expectKnownKeys(GetParam().data, {"name", "options", "steps"}, "the case");
    expectKnownKeys(members(GetParam().data, "options"), {"allowOob", "seed", "state"},
                    "the options");
    const json& steps = GetParam().data.value("steps", json::array());
    ASSERT_FALSE(steps.empty()) << "a case without steps";
    for (size_t i = 0; i < steps.size(); ++i) {
        const json& step = steps[i];
        if (step.value("restart", false)) {
            expectKnownKeys(step, {"note", "restart"}, "a restart step");
            restart();
            if (HasFatalFailure()) return;
            continue;
        }
        expectKnownKeys(step, {"note", "request", "expect", "save", "saveHeader", "saveBody"},
                        "a step");
        ASSERT_TRUE(step.contains("request")) << "a step without a request";
        expectKnownKeys(members(step, "request"),
                        {"method", "path", "query", "headers", "body", "json", "form", "auth"},
                        "a request");
        expectKnownKeys(members(step, "expect"),
                        {"status", "headers", "headersContain", "headersAbsent", "body",
                         "bodyContains", "json", "present", "absent", "count", "differs"},
                        "an expectation");
        if (HasFailure()) return;
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.value("note", std::string()) +
                     " " + step["request"].value("method", std::string("GET")) + " " +
                     step["request"].value("path", std::string()));
        HttpReply r = send(step["request"]);
        ASSERT_EQ(CURLE_OK, r.code);
        check(step.value("expect", json::object()), r);
        keep(step, r);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Data, Conformance, ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return info.param.name;
                         });

} // namespace
