#pragma once
// The requests of change commands (making a folder, renaming, removing,
// setting a date or a mode) sent beside the task process, so that a change
// that waits on the drive holds no other command. The volume operation runs
// as it always does; each request it makes is matched, in order, against the
// requests the same command's earlier runs sent: one that has ended gives its
// answer as if it had just run; the first one not sent yet goes to a network
// worker, and the command parks (cCloudHandler::waitKey) and runs again from
// the start once it ended. Such a run changes nothing: the request it waits
// for returns as never sent, so the operation fails as after a refused link,
// undoing what it began, and its answer is dropped.
//
// Changes keep their order: the requests of one command at a time are on
// their way; a change command that comes meanwhile parks behind it under the
// same key until they have ended. Task process only, but for the requests'
// outcome (written by the worker under each request's lock).
#include "backend/http_layer.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct BesideRequest {
    // --- Set by the task process before it is posted; read by the worker.
    HttpRequest request; // its reply goes to the worker's reply text, copied below

    // --- Written by the worker under lock; read by the task process once
    // finished.
    std::mutex lock;
    bool finished = false;
    HttpResult result;
    std::string replyText;

    // --- Task process only.
    bool taken = false;   // the current run has taken its answer
    bool renewed = false; // sent again after a 401 with a renewed token
};

class BesideRequests {
  public:
    enum class Step {
        Answered, // the request ended for an earlier run: its answer is the one
        Wait,     // the command waits for a request on its way (its own or another's)
        Send,     // the request is to be sent now (sent() then takes it)
    };

    // At the start of each command: identity names the command and its
    // arguments for a change command whose requests go beside the task
    // process, "" for any other (its requests run on the task process).
    void beginRun(const std::string& identity);
    // After the command ran: parked or finished (a finished command's
    // requests are forgotten).
    void endRun(bool parked);
    // The current run's requests go beside the task process.
    bool active() const { return !run_.empty(); }
    // The rest of the current run's requests run on the task process: for a
    // step that cannot be made again from the start (a save's backup taking
    // back its name after its content was replaced). Before any request of the
    // run waited.
    void stayHere() { run_.clear(); }
    // What the current run does with request; Answered sets answer.
    Step match(const HttpRequest& request, std::shared_ptr<BesideRequest>& answer);
    // The request the current run sends now (after Send), or sends again in
    // place of replacing (an answered one refused with a 401).
    void sent(std::shared_ptr<BesideRequest> request, const BesideRequest* replacing = nullptr);
    // Ids generated for what the command makes, kept from run to run so that
    // each run sends the same create (and a lost answer is looked up by the id
    // sent): the next one an earlier run took ("" when none), and one taken now.
    std::string keptId();
    void keepId(const std::string& id);
    // The key change commands park under while they wait.
    uintptr_t key() const { return reinterpret_cast<uintptr_t>(this); }

  private:
    bool onTheWay() const;
    std::string owner_; // the command whose requests sent_ holds
    std::string run_;   // the command running now ("": none beside)
    bool blocked_ = false;
    std::vector<std::shared_ptr<BesideRequest>> sent_;
    std::vector<std::string> ids_; // of the owner's runs, in the order taken
    size_t nextId_ = 0;            // the next of ids_ the current run takes
};

// The same request made again: same method and URL (the body may differ, as
// a new generated id would).
bool SameRequest(const HttpRequest& a, const HttpRequest& b);
