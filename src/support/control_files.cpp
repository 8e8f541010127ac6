/*
 * Performs the actions behind the control names and shows each outcome in a requester. The
 * benchmark does the most work: it creates a cloud file, uploads 1 MiB from memory, downloads the
 * same amount back into the same block and then moves the file to the trash. Each transfer is
 * timed by a pair of DateStamps that benchmarkSpeed turns into a speed. A transfer that fails
 * leaves its speed at 0, so the closing requester appears in that case too.
 */
#include "support/control_files.h"
#include "backend/http_layer.h"
#include "base/ascii.h"

#include "platform/dos_time.h"
#include "platform/requester.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

bool isControlName(const cString& name, const char* control) {
    const char* p = name.c_str();
    // Only name is folded, so control must already be in lower case. A name shorter than control
    // stops the loop at its terminating NUL, which differs from the expected character.
    for (; *control; ++control, ++p) {
        if (foldAsciiLetter(*p) != *control) return false;
    }
    return *p == 0;
}

int32_t benchmarkSpeed(const DateStamp& t0, const DateStamp& t1) {
    // A DateStamp counts 50 ticks a second, hence 3000 a minute and 4320000 a day; widening to 64
    // bits keeps the day product from overflowing. From minute 1439, tick 2950 to minute 0, tick
    // 50 of the next day is 4320000 - 4317000 - 2900 = 100 ticks, or 2 seconds, which gives 512.
    int64_t elapsed = (static_cast<int64_t>(t1.ds_Days) - t0.ds_Days) * 4320000 +
                      (static_cast<int64_t>(t1.ds_Minute) - t0.ds_Minute) * 3000 +
                      (t1.ds_Tick - t0.ds_Tick);
    float seconds = static_cast<float>(elapsed) / 50.0f;
    float speed = 1024.0f / seconds;
    // With no elapsed ticks the division gives infinity. It has to be caught before the cast,
    // because converting a float outside the int32_t range is undefined.
    if (!(speed < 2147483647.0f) || std::isnan(speed)) return 2147483647;
    if (speed <= -2147483648.0f) return 2147483647;
    return static_cast<int32_t>(speed);
}

void runAbout(cCloudHandler& h) {
    ShowRequester({"About",
                   std::string(h.versionString.c_str()) + "\nComponents: " + HttpLibraryVersion(),
                   {"Ok"}});
}

void runBenchmark(cCloudHandler& h) {
    // The rights are tested before anything is created in the cloud.
    if (TaskControlRights(h.caller) != ControlRights::All) {
        ShowRequester({"Benchmark result",
                       "The volume is read-only: the benchmark writes a test file and did not run.",
                       {"Ok"}});
        return;
    }
    constexpr uint32_t kBlock = 1048576;
    int32_t uploadSpeed = 0, downloadSpeed = 0;
    auto node = std::make_unique<CloudNode>();
    node->title = "amiga_benchmark_test.bin";
    // Without an id there is nothing to upload to or to trash, so both speeds stay 0.
    if (h.createEntry(node.get()) && !node->id.empty()) {
        std::unique_ptr<uint8_t, decltype(&std::free)> block(
            static_cast<uint8_t*>(std::calloc(1, kBlock)), &std::free);
        if (block) {
            auto buffer = std::make_unique<cBuffer>();
            buffer->mode = HANDLE_WRITE;
            buffer->size = static_cast<int32_t>(kBlock);
            bool ok = buffer->write(block.get(), kBlock) && node->handles.add(buffer.get());
            // Once attached, the node owns the buffer: a failed upload leaves it
            // there and it goes with the node.
            cBuffer* sending = ok ? buffer.release() : nullptr;
            // Writing moved the position to the end of the block; it returns to the start before
            // the upload.
            if (sending != nullptr) sending->position = 0;
            DateStamp t0, t1;
            DateStampNow(&t0);
            if (ok && h.upload(node.get(), sending)) {
                DateStampNow(&t1);
                uploadSpeed = benchmarkSpeed(t0, t1);
                // The buffer is detached from the node before done takes it over; otherwise both
                // would own it and it would be freed twice.
                node->handles.removeAt(static_cast<uint32_t>(node->handles.indexOf(sending)));
                std::unique_ptr<cBuffer> done(sending);

                auto receiving = std::make_unique<cBuffer>();
                node->handles.add(receiving.get());
                // Restarting the clock here keeps the upload out of the download's time.
                DateStampNow(&t0);
                int32_t received = 0;
                // A short download is not timed, since benchmarkSpeed assumes a full 1 MiB.
                if (h.downloadRange(node->downloadUrl, 0, static_cast<int32_t>(kBlock), block.get(),
                                    &received) &&
                    received == static_cast<int32_t>(kBlock)) {
                    DateStampNow(&t1);
                    downloadSpeed = benchmarkSpeed(t0, t1);
                }
                // The data went into block, not into this buffer. It must leave the node before
                // receiving frees it at the end of the scope.
                node->handles.removeAt(
                    static_cast<uint32_t>(node->handles.indexOf(receiving.get())));
            } else {
                uploadSpeed = 0;
            }
        }
        // The test file goes to the trash whatever happened above.
        h.updateEntry(node.get(), kUpdateTrash);
    }
    node.reset();
    ShowRequester({"Benchmark result",
                   "Upload speed: " + std::to_string(uploadSpeed) +
                       " kB/s\nDownload speed: " + std::to_string(downloadSpeed) + " kB/s",
                   {"Ok"}});
}

void runOcr(bool& ocrEnabled) {
    std::string now = ocrEnabled ? "on" : "off", other = ocrEnabled ? "off" : "on";
    LONG r = ShowRequester(
        {"OCR Setting", "OCR is currently turned " + now + ".", {"Turn it " + other, "Cancel"}});
    // Only the first button returns 1, so Cancel leaves the setting alone.
    if (r == 1) ocrEnabled = !ocrEnabled;
}
