#pragma once
// What happens to every request around its route: the added latency, the
// query string read as the service reads it, the rate limit, fields, the
// scripted faults and the request log. The admin paths skip all but the
// latency, the query string and, when there is one, the admin token.
#include "service.h"

#include <httplib.h>

namespace emu {

// Before routing: drops the ranges the server library read from a Range header
// (the content routes read the header themselves), waits the latency, rereads
// the query, applies the rate limit, checks fields and applies the faults; a
// refusal (a status fault, the rate limit, a bad fields) answers here (Handled)
// unless the request carries a body, which the server reads only for a route;
// anything else leaves the request to its route (Unhandled).
httplib::Server::HandlerResponse beforeRoute(Service& service, const httplib::Request& req,
                                             httplib::Response& res);
// After an API route, in its handler (before the server sets the length and
// encoding): a file resource's etag goes into the ETag header, then a JSON
// answer of success keeps only what fields names.
void afterApiRoute(const httplib::Request& req, httplib::Response& res);
// After routing, before the answer leaves: logs the request once, so that a
// client holding its answer finds the request in the log; then cuts the body
// when a fault asked for it (the headers promise the whole body, the
// connection ends early).
void afterRoute(Service& service, const httplib::Request& req, httplib::Response& res);

// Gives a form-encoded request back its Content-Type, which beforeRoute hid
// from the server library (that refuses such bodies over 8 KiB with 413 and
// reads any into the parameters), and reads the form into the parameters,
// after those of the query string, except on the upload paths, where the body
// is content. Route wrappers call it before the route; afterRoute for a path
// without one.
void restoreForm(const httplib::Request& req);
// With prettyPrint=false, a JSON answer without the indentation; route
// wrappers call it before compressing.
void compactIfAsked(const httplib::Request& req, httplib::Response& res);

// Answers the refusal that beforeRoute left for a request with a body, now
// that the server has read it; false when none is pending. Route wrappers call
// it before the route.
bool answerPendingFault(httplib::Response& res);

// The header that keeps a form-encoded request's Content-Type between
// beforeRoute and restoreForm; it never reaches a route.
inline constexpr char kFormTypeHeader[] = "X-Emulator-Form-Type";

// The header through which beforeRoute leaves a refusal for the route's
// wrapper; it never leaves the emulator.
inline constexpr char kAnswerHeader[] = "X-Emulator-Answer";

// The header through which a fault tells the route and afterRoute where to cut;
// it never leaves the emulator.
inline constexpr char kCutHeader[] = "X-Emulator-Cut";

} // namespace emu
