#pragma once
// A server on 127.0.0.1 and a free port that answers every request from a
// script: for replies the emulator never gives, such as a listing page that
// names itself as the next page, JSON cut short inside a complete HTTP reply, or
// a download that ignores its range. Stops with the object.
#include <chrono>
#include <functional>
#include <httplib.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedServer {
  public:
    using Script = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        auto any = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                requests_.push_back(req.method + " " + req.path);
            }
            // Ranges are the script's to answer, not the server library's.
            const_cast<httplib::Request&>(req).ranges.clear();
            script_(req, res);
        };
        server_.Get(".*", any);
        server_.Post(".*", any);
        server_.Patch(".*", any);
        server_.Put(".*", any);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    ~ScriptedServer() {
        server_.stop();
        thread_.join();
    }

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // "METHOD /path" of every request so far.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

  private:
    Script script_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
};
