#include "emulator.h"
#include "base/transfer_all.h"
#include "connections.h"

#include "routes.h"
#include "service.h"
#include "signin_store.h"
#include "tls.h"
#include "tokens.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emu {

namespace {
// Writes text to path readable and writable by the owner only, whatever mode
// an earlier file there had.
bool writePrivateFile(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, text);
    return ::close(fd) == 0 && ok;
}

// A TCP port on 127.0.0.1 that nothing listens on now (8080 when none is found):
// the redirect URI a sign-in through the consent page would listen on.
int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 8080;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 8080;
    // The port is still 0 from the zeroed address, so the kernel picks a free one, and getsockname
    // reads back which. If either call fails, 8080 stands.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}
} // namespace

Emulator::Emulator(EmulatorOptions options)
    : service_(std::make_unique<Service>(std::move(options))) {}

// Destroying a std::thread that is still joinable terminates the process, so the thread has to be
// joined before the members go.
Emulator::~Emulator() {
    stop();
}

std::string Emulator::baseUrl() const {
    return service_->baseUrl();
}

// The number start got from binding, which differs from options().port when that is 0.
int Emulator::port() const {
    return service_->port;
}

DriveState& Emulator::state() {
    return service_->drive;
}

const EmulatorOptions& Emulator::options() const {
    return service_->options;
}

void Emulator::addFault(Fault fault) {
    service_->addFault(std::move(fault));
}

bool Emulator::addFaults(const std::string& text, std::string& error) {
    return service_->addFaults(text, error);
}

void Emulator::clearFaults() {
    service_->clearFaults();
}

std::vector<Fault> Emulator::faults() const {
    return service_->faultsNow();
}

std::vector<RequestRecord> Emulator::requests() const {
    return service_->requests();
}

void Emulator::clearRequests() {
    service_->clearRequests();
}

std::string Emulator::issueCode(const std::string& redirectUri) {
    SignInCode code;
    code.redirectUri = redirectUri;
    return service_->issueCode(code);
}

std::string Emulator::issueAccessToken() {
    return service_->issueAccessToken(kDirectAccessToken);
}

void Emulator::expireUploadSessions() {
    service_->uploads.expireAll();
}

void Emulator::setRateLimit(double perSecond) {
    service_->limiter.setRate(perSecond);
}

bool Emulator::writeClientSettings(const std::string& folder, std::string& error) {
    const EmulatorOptions& o = options();
    std::error_code ec;
    // The folder holds a client secret and a sign-in code: one made here is
    // its user's alone, as the mount's own settings folder is.
    if (std::filesystem::create_directories(folder, ec))
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
    std::string conf = "# Written by cirrusvol-emulator for " + baseUrl() + "\n";
    conf += "client_id = " + o.clientId + "\n";
    conf += "client_secret = " + o.clientSecret + "\n";
    conf += "api_key = " + o.apiKey + "\n";
    conf += "api_host = " + baseUrl() + "\n";
    conf += "accounts_host = " + baseUrl() + "\n";
    std::string redirect = "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/";
    conf += "redirect_uri = " + redirect + "\n";
    if (o.tls) conf += "ca_file = " + caFile_ + "\n";
    bool confWritten = writePrivateFile(folder + "/cirrusvol.conf", conf);
    bool codeWritten =
        writePrivateFile(folder + "/google_drive_client_code", issueCode(redirect) + "\n");
    bool tokenWritten = o.adminToken.empty() ||
                        writePrivateFile(folder + "/" + kAdminTokenFileName, o.adminToken + "\n");
    if (!confWritten || !codeWritten || !tokenWritten) {
        error = "cannot write client settings into " + folder;
        return false;
    }
    return true;
}

// Ends at once: the stalls end, the listening socket closes, and the
// connections still open (kept alive, or a transfer under way) are shut down,
// so that their threads, and the server's, end without waiting for them.
void Emulator::stop() {
    service_->setStopping(true);
    if (server_) server_->stop();
    if (server_ && thread_.joinable()) shutDownAccepted(service_->port);
    if (thread_.joinable()) thread_.join();
    server_.reset();
    if (!madeTlsFolder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(madeTlsFolder_, ec);
        madeTlsFolder_.clear();
    }
}

bool Emulator::prepareDrive(std::string& error) {
    const EmulatorOptions& o = options();
    DriveState& drive = state();
    if (o.quotaBytesTotal > 0) drive.quotaTotal = o.quotaBytesTotal;
    // The kept state is loaded before anything is seeded, because restored() below decides whether
    // the seed and the import run at all.
    if (!o.stateFolder.empty() &&
        (!drive.persistIn(o.stateFolder, error) || !keepSignInIn(*service_, o.stateFolder, error)))
        return false;
    // A kept state stays as it is, even with an empty drive.
    bool fresh = !drive.restored();
    if (fresh && o.seed == "demo") seedDemo(drive);
    // The import comes on top of the demo seed when both are set. The result is false only when an
    // import ran and failed.
    return !(fresh && !o.importFolder.empty() && !importFolder(drive, o.importFolder, error));
}

bool Emulator::makeServer(std::string& error) {
    if (!options().tls) {
        server_ = std::make_unique<httplib::Server>();
        return true;
    }
    std::string folder = options().tlsFolder;
    if (folder.empty()) {
        char pattern[] = "/tmp/cirrusvol-emulator-tls-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error = "cannot make a folder for the test certificates";
            return false;
        }
        folder = pattern;
        madeTlsFolder_ = folder;
    }
    if (!makeTestCertificates(folder, error)) return false;
    caFile_ = folder + "/ca.pem";
    server_ = std::make_unique<httplib::SSLServer>((folder + "/server.pem").c_str(),
                                                   (folder + "/server.key").c_str());
    return true;
}

bool Emulator::start(std::string& error) {
    service_->setStopping(false);
    if (!prepareDrive(error) || !makeServer(error)) return false;
    httplib::Server& server = *server_;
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
    // Each kept-alive connection holds a thread while it is open: a client with
    // many connections (workers, transfers, the change feed, kept handles) must
    // not find every thread taken, as the service never makes it wait.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server.set_payload_max_length(static_cast<size_t>(1) << 34);
    registerRoutes(server, *service_);

    const EmulatorOptions& o = options();
    int port = o.port == 0 ? server.bind_to_any_port(o.host)
                           : (server.bind_to_port(o.host, o.port) ? o.port : -1);
    service_->port = port;
    if (port <= 0) {
        error = "cannot listen on " + o.host + ":" + std::to_string(o.port);
        return false;
    }
    thread_ = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

} // namespace emu
