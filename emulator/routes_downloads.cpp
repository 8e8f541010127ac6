// Downloads and exports: a stored file's bytes from the content host, with
// ranges as that host answers them, and native documents in export formats.
#include "render.h"
#include "replies.h"
#include "request_hooks.h"
#include "routes.h"

#include <cstdio>
#include <memory>

namespace emu {

namespace {
// How the content host answers a Range header for content of size bytes.
struct RangeAnswer {
    int status = 200; // 200 whole, 206 first..last, 416 nothing
    unsigned long long first = 0, last = 0;
};

RangeAnswer answerRange(const std::string& range, size_t size) {
    if (range.empty()) return {};
    unsigned long long first = 0, last = 0;
    bool open = false;
    char tail = 0;
    int n = std::sscanf(range.c_str(), "bytes=%llu-%llu%c", &first, &last, &tail);
    if (n < 1) {
        if (std::sscanf(range.c_str(), "bytes=%llu-%c", &first, &tail) == 1) open = true;
    } else if (n == 1) {
        open = true;
    }
    bool valid = n == 2 || open;
    // An unreadable range is ignored, as the real service does.
    if (!valid || (n == 2 && last < first)) return {};
    if (size == 0 || first >= size) return {416, 0, 0};
    if (open || last >= size) last = size - 1;
    return {206, first, last};
}

// Answers length bytes of data from first. They stream from the shared content
// without a copy, unless a fault is to cut them (the cut works on a body).
void sendBytes(httplib::Response& res, std::shared_ptr<const std::string> data, size_t first,
               size_t length) {
    if (res.has_header(kCutHeader)) {
        res.set_content(data->substr(first, length), content_type::kBytes);
        return;
    }
    res.set_content_provider(length, content_type::kBytes,
                             [data, first](size_t offset, size_t want, httplib::DataSink& sink) {
                                 sink.write(data->data() + first + offset,
                                            std::min<size_t>(want, 1 << 20));
                                 return true;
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
            res.set_content(exportContent(*f, format), mime.c_str());
            return;
        }
    }
    res.status = 400;
    res.set_content("Bad export format", content_type::kHtml);
}
} // namespace

void downloadContent(Service& service, const httplib::Request& req, httplib::Response& res) {
    auto f = service.drive.get(req.matches[1]);
    if (!f || f->isFolder() || f->isNative()) return replyPlainNotFound(res);
    std::shared_ptr<const std::string> data = f->data; // kept alive while answering
    size_t size = data->size();
    // Ranges are answered here, not by the server library.
    std::string range = req.get_header_value("Range");
    const_cast<httplib::Request&>(req).ranges.clear();
    RangeAnswer answer = answerRange(range, size);
    res.status = answer.status;
    if (answer.status == 200) return sendBytes(res, data, 0, size);
    if (answer.status == 416) {
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_content("", content_type::kHtml);
        return;
    }
    res.set_header("Content-Range", "bytes " + std::to_string(answer.first) + "-" +
                                        std::to_string(answer.last) + "/" + std::to_string(size));
    sendBytes(res, data, answer.first, answer.last - answer.first + 1);
}

void exportDocument(Service& service, const httplib::Request& req, httplib::Response& res) {
    exportAs(service, req, res, "id");
}

void exportSpreadsheet(Service& service, const httplib::Request& req, httplib::Response& res) {
    exportAs(service, req, res, "key");
}

} // namespace emu
