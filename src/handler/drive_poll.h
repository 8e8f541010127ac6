#pragma once
// Polls of the drive's change feed: the work of TCMD_POLL on the task process.
// The feed is read beside the task process (cCloudHandler::beginChangeRead):
// a poll begins a read when one is due and applies a read that has finished,
// so that no command ever waits for the feed.
#include "backend/cloud_handler.h"
#include "handler/handler_state.h"

// Takes the token from which the change feed starts now, so that a later poll
// reads what changes from here on. A failure is logged; the next poll takes it.
void TakeChangeToken(cCloudHandler& h);

// The wait before the next timed read after failures reads failed in a row: the
// poll interval (at least a second), doubled for each failure after the first,
// at most kLongestFeedWait.
constexpr double kLongestFeedWait = 300;
double FeedBackoffSeconds(double pollSeconds, int failures);

// TCMD_POLL: releases the departed nodes nothing holds any more; applies the
// feed read that has finished, if any (each page to the node pool, the token
// that follows kept, what altered what shows handed to the change sink, the
// quota read again when changes came: RefreshQuota); then
// begins the next read when one is due: asked for (RequestPoll), or, with
// polling on, woken (by the timer or finished work) and not within the back-off
// of failed reads; with polling off only asked. Without a token it only takes one.
// result: the number of changes applied; -1 with ERROR_DISK_NOT_VALIDATED when
// the read applied now failed (what it read before stays, the next read goes on
// from there, and the failure is logged once until a read succeeds again).
void PollDrive(HandlerState& state, cCloudHandler& h, TaskCommand& cmd);
