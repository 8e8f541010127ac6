// Downloads and exports: a stored file's bytes, from the content host or as
// alt=media, with ranges as those answer them, and native documents in export
// formats.
#include "byte_ranges.h"
#include "file_requests.h"
#include "render.h"
#include "replies.h"
#include "request_hooks.h"
#include "routes.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace emu {

namespace {
// Answers length bytes of data from first as type. They stream from the shared
// content without a copy, unless a fault is to cut them (the cut works on a body).
void sendBytes(httplib::Response& res, std::shared_ptr<const std::string> data, size_t first,
               size_t length, const std::string& type) {
    if (res.has_header(kCutHeader)) {
        res.set_content(data->substr(first, length), type);
        return;
    }
    res.set_content_provider(
        length, type, [data, first](size_t offset, size_t want, httplib::DataSink& sink) {
            sink.write(data->data() + first + offset, std::min<size_t>(want, 1 << 20));
            return true;
        });
}

// A stored file's content, whole or the one range the Range header asks for;
// a range past the end gives 416 with the body onRefusal makes.
void sendContent(const httplib::Request& req, httplib::Response& res, const DriveFile& file,
                 void (*onRefusal)(httplib::Response&)) {
    std::shared_ptr<const std::string> data = file.data; // kept alive while answering
    size_t size = data->size();
    std::string type = file.mimeType.empty() ? content_type::kBytes : file.mimeType;
    RangeAnswer answer = answerRange(req.get_header_value("Range"), size);
    res.status = answer.status;
    if (answer.status == 200) return sendBytes(res, data, 0, size, type);
    if (answer.status == 416) {
        onRefusal(res);
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    res.set_header("Content-Range", "bytes " + std::to_string(answer.first) + "-" +
                                        std::to_string(answer.last) + "/" + std::to_string(size));
    sendBytes(res, data, answer.first, answer.last - answer.first + 1, type);
}

// The content host's 416: no body.
void emptyRefusal(httplib::Response& res) {
    res.set_content("", content_type::kHtml);
}

// The API's 416: the error envelope.
void apiRangeRefusal(httplib::Response& res) {
    replyApiError(res, 416, "requestedRangeNotSatisfiable", "Request range not satisfiable");
}

// The bytes that follow a document's rendering in an export made longer
// (DriveFile::exportBytes): this line, repeated; the byte at offset p of the
// export is kExportFiller[p % its length].
constexpr char kExportFiller[] = "filler of a large export\n";
constexpr size_t kExportFillerLength = sizeof kExportFiller - 1;

// Answers file's export in format, of type mime: as rendered, or exportBytes
// long, or endless (kEndlessExport) in chunks of no promised length, streamed
// as it is made (never held whole). A fault's cut works on a body: the cut
// part is made whole.
void sendExport(httplib::Response& res, const DriveFile& file, const std::string& format,
                const std::string& mime) {
    std::string rendered = exportContent(file, format);
    if (file.exportBytes == 0) return res.set_content(rendered, mime);
    bool endless = file.exportBytes == kEndlessExport;
    size_t total = endless ? SIZE_MAX : static_cast<size_t>(file.exportBytes);
    if (rendered.size() > total) rendered.resize(total);
    auto byteAt = [head = rendered](size_t p) {
        return p < head.size() ? head[p] : kExportFiller[p % kExportFillerLength];
    };
    auto piece = [byteAt](size_t offset, size_t want) {
        std::string out(std::min<size_t>(want, 1 << 20), '\0');
        for (size_t i = 0; i < out.size(); ++i) out[i] = byteAt(offset + i);
        return out;
    };
    if (res.has_header(kCutHeader)) {
        size_t cut = std::stoul(res.get_header_value(kCutHeader));
        std::string body;
        while (body.size() < std::min(total, cut + 1))
            body += piece(body.size(), std::min(total, cut + 1) - body.size());
        return res.set_content(body, mime);
    }
    if (endless)
        return res.set_chunked_content_provider(mime,
                                                [piece](size_t offset, httplib::DataSink& sink) {
                                                    std::string next = piece(offset, 1 << 20);
                                                    return sink.write(next.data(), next.size());
                                                });
    res.set_content_provider(total, mime,
                             [piece](size_t offset, size_t want, httplib::DataSink& sink) {
                                 std::string next = piece(offset, want);
                                 return sink.write(next.data(), next.size());
                             });
}

// The export of the native document whose id is in parameter idParam.
void exportAs(Service& service, const httplib::Request& req, httplib::Response& res,
              const char* idParam) {
    auto f = service.drive.get(req.get_param_value(idParam));
    std::string format = req.get_param_value("exportFormat");
    if (!f || !f->isNative()) return replyPlainNotFound(res);
    for (const auto& [name, mime] : exportFormats(*f)) {
        if (name == format) {
            res.status = 200;
            return sendExport(res, *f, format, mime);
        }
    }
    res.status = 400;
    res.set_content("Bad export format", content_type::kHtml);
}
} // namespace

void serveMedia(Service&, const httplib::Request& req, httplib::Response& res,
                const DriveFile& file) {
    if (file.isFolder() || file.isNative()) return replyNotDownloadable(res);
    sendContent(req, res, file, apiRangeRefusal);
}

void downloadContent(Service& service, const httplib::Request& req, httplib::Response& res) {
    auto f = service.drive.get(req.matches[1]);
    if (!f || f->isFolder() || f->isNative()) return replyPlainNotFound(res);
    sendContent(req, res, *f, emptyRefusal);
}

void exportFile(Service& service, const httplib::Request& req, httplib::Response& res) {
    auto file = pathFile(service, req, res);
    if (!file) return;
    if (!req.has_param("mimeType"))
        return replyApiError(res, 400, "required", "Required parameter: mimeType", "parameter",
                             "mimeType");
    if (!file->isNative())
        return replyApiError(res, 403, "fileNotExportable",
                             "Export only supports Docs Editors files.");
    std::string wanted = req.get_param_value("mimeType");
    for (const auto& [format, mime] : exportFormats(*file)) {
        if (mime != wanted) continue;
        res.status = 200;
        return sendExport(res, *file, format, mime);
    }
    replyApiError(res, 400, "badRequest", "The requested conversion is not supported.", "parameter",
                  "mimeType");
}

void exportDocument(Service& service, const httplib::Request& req, httplib::Response& res) {
    exportAs(service, req, res, "id");
}

void exportSpreadsheet(Service& service, const httplib::Request& req, httplib::Response& res) {
    exportAs(service, req, res, "key");
}

} // namespace emu
