#pragma once
// Starts the emulator in-process on 127.0.0.1 and a free port, writes a settings
// folder that signs in to it, and mounts the handler through the DOS client. The
// back-ends it makes take their settings from config as it stands at mount time
// and wait out retries on made-up time (time). Write-back is off unless a test
// turns it on (config.writeBack).
#include "backend/google_drive_handler.h"
#include "backend/settings.h"
#include "dos/dos_client.h"
#include "emulator.h"
#include "handler/task_process.h"
#include "platform/bcpl_strings.h"
#include "platform/requester.h"
#include "support/temp_dir.h"
#include "support/virtual_time.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#ifndef CIRRUSVOL_SOURCE_DIR
#define CIRRUSVOL_SOURCE_DIR "."
#endif

class DriveFixture {
  public:
    explicit DriveFixture(emu::EmulatorOptions options = {}) : emulator(std::move(options)) {
        std::string error;
        started = emulator.start(error);
        EXPECT_TRUE(started) << error;
        EXPECT_TRUE(emulator.writeClientSettings(settings.path(), error)) << error;
        std::filesystem::create_directories(settings / ".codepages");
        std::filesystem::copy_file(std::string(CIRRUSVOL_SOURCE_DIR) +
                                       "/data/codepages/windows-1250.txt",
                                   settings / ".codepages/windows-1250.txt",
                                   std::filesystem::copy_options::overwrite_existing);
        EXPECT_TRUE(LoadConfigFile(settings / "cirrusvol.conf", config, error)) << error;
        config.cacheDir = settings / "cache";
        // Closes wait for their uploads here, so that a test sees the drive
        // right after a close; tests of the queue set writeBack = 1.
        config.writeBack = 0;
        MapSettingsFolder(settings.path());
        requesters = std::make_shared<ScriptedRequesters>();
        SetRequesterBackend(requesters);
        // The back-end takes config as it stands at mount().
        SetBackendFactory([this] { return makeHandler(); });
    }
    ~DriveFixture() {
        device.reset();
        SetBackendFactory(nullptr);
        SetRequesterBackend(nullptr);
        emulator.stop();
    }

    // Mounts the volume; fails the test when it cannot.
    DosDevice& mount() {
        std::string error;
        device = DosDevice::Mount(error);
        EXPECT_TRUE(device != nullptr) << error;
        return *device;
    }

    // A back-end on config, waiting on made-up time.
    std::unique_ptr<cGoogleDriveHandler> makeHandler() {
        auto h = std::make_unique<cGoogleDriveHandler>(config);
        HttpSettings settings = h->http.settings();
        settings.environment = time;
        h->http.setSettings(settings);
        handler = h.get();
        return h;
    }

    // The spool files the cache folder holds (kept after failed uploads), each
    // as its content; the content cache's folder is not among them.
    std::vector<std::string> cachedFiles() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(config.cacheDir, ec)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return out;
    }

    // The id of the first entry titled title, or "".
    std::string idOf(const std::string& title) {
        for (const auto& f : emulator.state().summary())
            if (f.title == title && !f.trashed) return f.id;
        return "";
    }

    TempDir settings;
    emu::Emulator emulator;
    bool started = false;
    InstallationConfig config;
    std::shared_ptr<ScriptedRequesters> requesters;
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    std::unique_ptr<DosDevice> device;
    // The back-end made last; the handler's own. Read only between the DOS
    // client's calls (each reply orders what the handler did before it).
    cGoogleDriveHandler* handler = nullptr;
};

// The name in a FileInfoBlock as text.
inline std::string fibName(const FileInfoBlock& fib) {
    return std::string(BcplChars(fib.fib_FileName));
}
