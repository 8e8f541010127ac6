#pragma once
// The channel between a mount and `cirrusvol status` / `cirrusvol sync`: a
// Unix socket (mode 0600) in a folder of the user's alone (mode 0700), named
// after the mount point, so that the commands find it from the mount point.
// The mount answers only a peer whose uid (SO_PEERCRED, from the kernel) is
// its own; nobody else can even connect. A request is one line ("status" or
// "sync"); the answer is one line with the command's exit status, then the
// text it prints; the mount closes the connection after it.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The folders where a user's channels may lie, in the order tried:
// /run/user/UID/cirrusvol (when /run/user/UID is there), /tmp/cirrusvol-UID.
std::vector<std::string> StatusFolders(unsigned uid);
// The channel's name in such a folder for a mount point (absolute, as the
// kernel lists it): a digest of the path, as a socket's path is short.
std::string StatusSocketName(const std::string& mountPoint);

struct StatusAnswer {
    int exitStatus = 0;
    std::string text;
};

// The mount's side: serves the channel of mountPoint from a thread of its own
// until destroyed; each connection is answered on a thread of its own (a
// sync may wait, a status beside it does not). answer runs on those threads.
class StatusChannel {
  public:
    using Answer = std::function<StatusAnswer(const std::string& request)>;
    // False with the reason in error when no folder can take the channel.
    bool open(const std::vector<std::string>& folders, const std::string& mountPoint, Answer answer,
              std::string& error);
    // Stops taking connections, waits for the answers under way, removes the socket.
    ~StatusChannel();
    const std::string& path() const { return path_; }

  private:
    void serve();
    void answerOne(int fd);

    std::string path_;
    Answer answer_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
    struct Answering {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    // Joined once done (by serve, as the next connection comes) or at the end.
    std::vector<std::unique_ptr<Answering>> answering_; // serve's thread and the destructor
};

// The command's side: sends request to the channel at path and returns the
// mount's answer; exit status 1 with the reason when it cannot be reached.
StatusAnswer AskStatusChannel(const std::string& path, const std::string& request);
