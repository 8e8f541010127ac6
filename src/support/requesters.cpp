#include "backend/cloud_handler.h"
#include "platform/requester.h"

LONG cCloudHandler::showMessage(const char* text, const char* title) {
    EasyStruct easy;
    easy.es_Title = title != nullptr ? title : "Error";
    easy.es_TextFormat = "%s"; // shown literally: replies may carry '%'
    easy.es_GadgetFormat = "Ok";
    return EasyRequest(nullptr, &easy, nullptr, text);
}
