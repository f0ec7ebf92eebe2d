// A temporary directory per test, removed with everything in it afterwards.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "bitwriter.h"

class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("harlune-stream-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes a file of these bytes into the directory; returns its path.
    std::string file(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::string p = (path_ / name).string();
        bitwriter::write_file(p, bytes);
        return p;
    }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};
