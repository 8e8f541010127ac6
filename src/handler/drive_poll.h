#pragma once
// Polls of the drive's change feed: the work of TCMD_POLL on the task process.
#include "backend/cloud_handler.h"
#include "handler/handler_state.h"

// Takes the token from which the change feed starts now, so that a later poll
// reads what changes from here on. A failure is logged; the next poll takes it.
void TakeChangeToken(cCloudHandler& h);

// TCMD_POLL: releases the departed nodes nothing holds any more, then reads the
// change feed from the back-end's token on, page after page, applying each page
// to the node pool and keeping the token that follows it, hands what altered
// what shows to the change sink, and reads the quota again when changes came
// (RefreshQuota). Without a token it only takes one.
// result: the number of changes read; -1 with ERROR_DISK_NOT_VALIDATED when a
// page could not be read (what was applied stays, the next poll goes on from
// there, and the failure is logged once until a poll succeeds again).
void PollDrive(HandlerState& state, cCloudHandler& h, TaskCommand& cmd);
