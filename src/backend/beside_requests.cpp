/*
 * Lets a command that is run again from the start get the answers its earlier runs already paid
 * for. beginRun() makes the owner's requests available again, match() pairs each new request with
 * an unused kept one, and sent() stores what the run sends itself. Ids follow the same pattern
 * through keptId() and keepId(). The state here belongs to the task process; a request's lock is
 * needed for `finished`, which the worker sets.
 */
#include "backend/beside_requests.h"

bool SameRequest(const HttpRequest& a, const HttpRequest& b) {
    return a.method == b.method && a.url == b.url;
}

bool BesideRequests::onTheWay() const {
    for (const auto& s : sent_) {
        std::lock_guard<std::mutex> guard(s->lock);
        if (!s->finished) return true;
    }
    return false;
}

void BesideRequests::beginRun(const std::string& identity) {
    run_ = identity;
    blocked_ = false;
    nextId_ = 0;
    if (identity.empty()) return;
    for (auto& s : sent_) s->taken = false;
    if (identity == owner_) return;
    // Another command's requests: it finished, or gave up while parked (its
    // changes reach the drive all the same, and show through the change feed).
    if (onTheWay()) {
        blocked_ = true;
        return;
    }
    sent_.clear();
    ids_.clear();
    owner_ = identity;
}

void BesideRequests::endRun(bool parked) {
    // A blocked run has another identity than owner_, so its end leaves the owner's requests
    // alone.
    if (!parked && !run_.empty() && run_ == owner_) {
        sent_.clear();
        ids_.clear();
        owner_.clear();
    }
    run_.clear();
    blocked_ = false;
}

BesideRequests::Step BesideRequests::match(const HttpRequest& request,
                                           std::shared_ptr<BesideRequest>& answer) {
    if (blocked_) return Step::Wait;
    for (auto& s : sent_) {
        // Two equal requests in one run use two entries: the second call passes over the one the
        // first has taken.
        if (s->taken || !SameRequest(s->request, request)) continue;
        std::lock_guard<std::mutex> guard(s->lock);
        if (!s->finished) return Step::Wait;
        s->taken = true;
        answer = s;
        return Step::Answered;
    }
    // One request of the command on its way at a time, in the order made.
    return onTheWay() ? Step::Wait : Step::Send;
}

void BesideRequests::sent(std::shared_ptr<BesideRequest> request, const BesideRequest* replacing) {
    request->taken = true;
    for (auto& s : sent_)
        if (s.get() == replacing) {
            // Taking over the old slot keeps the order in which later runs are matched.
            s = std::move(request);
            return;
        }
    sent_.push_back(std::move(request));
}

std::string BesideRequests::keptId() {
    if (run_.empty() || blocked_ || nextId_ >= ids_.size()) return "";
    return ids_[nextId_++];
}

void BesideRequests::keepId(const std::string& id) {
    if (run_.empty() || blocked_ || id.empty()) return;
    ids_.push_back(id);
    // The new id counts as used by this run: with two ids kept and both taken, a third makes
    // nextId_ 3, and keptId() gives "" until beginRun() sets it back to 0.
    nextId_ = ids_.size();
}
