#pragma once
// The export format of each kind of document (a setting), and which of a
// document's export links gives it. Pure; any thread.
#include "base/carray.h"
#include "base/cstring.h"

#include <string>
#include <vector>

struct ExportFormats {
    std::string document = "docx";
    std::string spreadsheet = "xlsx";
    std::string presentation = "pptx";
    std::string drawing = "svg";
    std::string other = "pdf";

    // Takes "kind=format" items over the defaults (kinds: document, spreadsheet,
    // presentation, drawing, other). False, naming the first item that is not
    // such a pair, in error; the items before it are taken.
    bool set(const std::vector<std::string>& items, std::string& error);
    // The format for a document of mimeType ("application/vnd.google-apps.KIND").
    const std::string& forType(const char* mimeType) const;
};

// The format a link exports: its exportFormat parameter (up to the next '&'),
// else the last step of its path; "" for neither.
std::string exportFormatOf(const cString& link);
// The link that exports format; else the first pdf link; else the first link;
// -1 when there are none.
int32_t chooseExportLink(const cArray<cString>& links, const std::string& format);
