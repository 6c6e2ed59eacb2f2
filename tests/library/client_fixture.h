// client_fixture.h -- loads a fresh copy of the built client library for
// each test and hosts it with the host kit in a temporary client directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "client_version.h"
#include "hostkit/host_kit.h"
#include "test_files.h"

#if defined(_WIN32)
#define QV_TEST_LIBRARY_PATH_PREFIX ""
#else
#define QV_TEST_LIBRARY_PATH_PREFIX "./"
#endif

namespace qvtest {

namespace fs = std::filesystem;

// A fresh temporary directory, removed when the object dies.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("qvlib-" + unique_suffix());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Loads `library` and hosts it: home = temp dir, client_dir = home/qv/.
class ClientTest : public ::testing::Test {
  protected:
    TempDir home;
    fs::path client_dir = home.path / "qv";
    qvhost::FakeHost host;
    qvhost::LoadedClient client;
    std::string loaded_path;

    void load(const char* library, const char* game_settings = "cl_quorvane 1\r\n") {
        fs::create_directories(client_dir);
        if (game_settings) write_file(client_dir / "qvclgame.cfg", game_settings);
        std::string dir = client_style(home.path) + "qv\\";
        qvhost::init_host(host, "", client_style(home.path).c_str(), dir.c_str());
#if defined(_WIN32)
        const std::string path = library;  // found beside the test program
#else
        const std::string path = std::string("./") + library;
#endif
        loaded_path = path;
        client = qvhost::load_client(path.c_str());
        ASSERT_TRUE(qvhost::is_loaded(client)) << client.error;
    }
    void TearDown() override {
        if (qvhost::is_loaded(client)) qvhost::unload_client(client);
        qvhost::set_current_host(nullptr);
    }

    // Calls into the library; -1 when it is not loaded (the load failure is
    // already reported).
    int32_t cb(int32_t code, int32_t arg = 0, char* text = nullptr, int32_t retries = 0) {
        return client.cb ? client.cb(&host.ctx, code, arg, text, retries) : -1;
    }
    int32_t command(const std::string& line) {
        std::string copy = line;
        return cb(QV_EVENT_COMMAND, static_cast<int32_t>(copy.size()), copy.data(), 0);
    }
    int32_t ca(int32_t budget = 0) { return client.ca ? client.ca(&host.ctx, budget) : -1; }
    bool console_has(const std::string& line) const {
        for (const auto& l : host.console)
            if (l == line) return true;
        return false;
    }
};

}  // namespace qvtest
