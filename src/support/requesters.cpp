#include "backend/cloud_handler.h"
#include "platform/requester.h"

LONG cCloudHandler::showMessage(const char* text, const char* title) {
    // The text often carries a server reply: it is shown as it is, never formatted.
    return ShowRequester({title != nullptr ? title : "Error", text != nullptr ? text : "", {"Ok"}});
}
