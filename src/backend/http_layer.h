#pragma once
// The HTTP request layer over the handler's one libcurl handle. Every request
// sets the transfer context, performs one of the five request shapes and keeps
// the reply's status code in lastStatus. One transfer at a time, on the task
// process; the context is per thread.
#include "backend/cloud_handler.h"

#include <cstdarg>
#include <string>

// Where reply bytes go, and where upload bytes come from.
void receiveToReply(cCloudHandler& h);
void receiveToMemory(uint8_t* destination, uint32_t capacity);
void receiveToBuffer(cCloudHandler& h, cBuffer* buffer);
void sendFromBuffer(cCloudHandler& h, cBuffer* buffer);
// Bytes received by the last transfer into its target.
uint32_t receivedBytes();

// Formats into scratch; false (scratch emptied) when the text would not fit, so
// that nothing is ever sent cut short.
bool formatScratch(cCloudHandler& h, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The shapes. Each returns true when the transfer completed (whatever the
// status); false for a transfer failure, a line that does not fit, or no handle.
bool performGet(cCloudHandler& h, const char* url, const char* rangeLine, bool aboutShape);
bool performForm(cCloudHandler& h, const char* url, const char* form, bool firstOfSignIn);
bool performCreate(cCloudHandler& h, const char* url, const char* body, size_t length);
bool performPatch(cCloudHandler& h, const char* url, const char* body, size_t length);
bool performPut(cCloudHandler& h, const char* url, cBuffer* buffer);
// The libcurl result code of the last transfer (0 when it completed).
int lastCurlCode();

// Adds the certificate authority in caFile to the trust store (verification of
// peer and host name stays on). caFile must outlive the handle.
void setExtraCaFile(cCloudHandler& h, const std::string* caFile);
// Installs the write function for the handle's whole life.
void installWriteCallback(CURL* curl);
