#pragma once
// The sections of `cirrusvol status`, as a table: each row names a section
// and the function that describes it from what the task process holds. To add
// a section: write its describe function (in the file of its concern, taking
// const StatusInputs& and returning a StatusSection made with the helpers of
// status_report.h), declare it here, and add its row to the table in
// status_sections.cpp where it is to show. A describe function runs on the
// task process between commands; it reads state only, sends no request and
// waits for nothing.
#include "backend/cloud_handler.h"
#include "backend/upload_queue.h"
#include "handler/handler_state.h"
#include "handler/status_report.h"

#include <vector>

struct StatusInputs {
    HandlerState& state;
    cCloudHandler& h;
    double now;                       // wall-clock seconds of the build
    std::vector<UploadState> uploads; // the queue's entries (none without the queue)
};

struct StatusSectionRow {
    const char* name;
    StatusSection (*describe)(const StatusInputs& in);
};

StatusSection DescribeUploads(const StatusInputs& in);
StatusSection DescribeDownloads(const StatusInputs& in);
StatusSection DescribeConflicts(const StatusInputs& in);
StatusSection DescribeCache(const StatusInputs& in);
StatusSection DescribeServer(const StatusInputs& in);
StatusSection DescribePoll(const StatusInputs& in);

// The table, in the order shown.
const std::vector<StatusSectionRow>& StatusSectionRows();

// Task process: builds every section and publishes them on state.status when
// a reader has asked since the last build.
void PublishStatusIfAsked(HandlerState& state, cCloudHandler& h);
