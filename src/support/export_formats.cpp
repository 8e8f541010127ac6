/*
 * Holds a format for each kind of document and finds the export link that delivers a given format.
 * forType reads the settings that set changes, and chooseExportLink compares a format with what
 * exportFormatOf extracts from each link. Comparisons are exact, including letter case.
 */
#include "support/export_formats.h"

#include <cstring>

bool ExportFormats::set(const std::vector<std::string>& items, std::string& error) {
    for (const std::string& item : items) {
        size_t eq = item.find('=');
        // An item without '=' gets an empty kind, which matches no slot and so ends in the same
        // error as an unknown kind. Only the first '=' splits the item.
        std::string kind = item.substr(0, eq == std::string::npos ? 0 : eq);
        std::string format = eq == std::string::npos ? "" : item.substr(eq + 1);
        std::string* slot = kind == "document"       ? &document
                            : kind == "spreadsheet"  ? &spreadsheet
                            : kind == "presentation" ? &presentation
                            : kind == "drawing"      ? &drawing
                            : kind == "other"        ? &other
                                                     : nullptr;
        if (slot == nullptr || format.empty()) {
            error = "'" + item +
                    "' is not KIND=FORMAT (kinds: document, spreadsheet, presentation, drawing, "
                    "other)";
            return false;
        }
        *slot = format;
    }
    return true;
}

const std::string& ExportFormats::forType(const char* mimeType) const {
    static constexpr const char* prefix = "application/vnd.google-apps.";
    // A null type, a foreign type and an unknown kind all end at other. The returned reference
    // points into this object and lives no longer than it.
    if (mimeType == nullptr || std::strncmp(mimeType, prefix, std::strlen(prefix)) != 0)
        return other;
    std::string kind = mimeType + std::strlen(prefix);
    return kind == "document"       ? document
           : kind == "spreadsheet"  ? spreadsheet
           : kind == "presentation" ? presentation
           : kind == "drawing"      ? drawing
                                    : other;
}

std::string exportFormatOf(const cString& link) {
    std::string url = link.c_str();
    size_t at = url.find("exportFormat=");
    if (at != std::string::npos) {
        at += std::strlen("exportFormat=");
        // Without a following '&' the length is computed from npos and exceeds what is left, so
        // substr takes the rest.
        return url.substr(at, url.find('&', at) - at);
    }
    std::string path = url.substr(0, url.find_first_of("?#"));
    // "/export/pdf?a=1" gives "pdf". With no slash, rfind's npos plus 1 wraps to 0 and the whole
    // path is kept.
    return path.substr(path.rfind('/') + 1);
}

int32_t chooseExportLink(const cArray<cString>& links, const std::string& format) {
    // The format is the outer loop, so a match anywhere beats an earlier pdf link. For links pdf,
    // docx, asking for "docx" gives 1 and "odt" gives 0.
    for (const std::string& wanted : {format, std::string("pdf")})
        for (uint32_t i = 0; i < links.count(); ++i)
            if (exportFormatOf(links[i]) == wanted) return static_cast<int32_t>(i);
    return links.count() > 0 ? 0 : -1;
}
