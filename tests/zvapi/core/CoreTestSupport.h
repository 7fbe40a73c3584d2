// Helpers of the core tests: waiting for a condition, a scratch directory,
// and a printer object that keeps what it is given, with a guard that makes
// a printer over one the default for a while.
#pragma once

#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zvapi/core/Printer.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace coretest {

// Bytes the heap has handed out and not taken back (the sanitizer's
// allocator's count in sanitizer builds).
inline size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// Polls `p` until it holds or `wait` has passed; true when it held.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The whole file ("" when it cannot be read).
inline std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A new directory under /tmp, removed with its contents when it goes;
// path() is empty when it could not be made.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "zvtest") {
        std::string tmpl = "/tmp/" + prefix + "XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Keeps every text it is given, in order. `deleted`, when given, counts the
// object's deletion.
class Capture : public PrinterObj {
public:
    explicit Capture(int* deleted = nullptr) : deleted_(deleted) {}
    ~Capture() override {
        if (deleted_) ++*deleted_;
    }
    int dprintfx(const char* text, size_t len) override {
        std::lock_guard<std::mutex> g(lock_);
        texts_.emplace_back(text, len);
        return static_cast<int>(len);
    }
    using PrinterObj::dprintfx;

    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> g(lock_);
        return texts_;
    }
    std::string all() {
        std::lock_guard<std::mutex> g(lock_);
        std::string s;
        for (const auto& t : texts_) s += t;
        return s;
    }
    std::string last() {
        std::lock_guard<std::mutex> g(lock_);
        return texts_.empty() ? std::string() : texts_.back();
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        texts_.clear();
    }

private:
    int* deleted_;
    std::vector<std::string> texts_;
};

// Makes a printer over a new Capture the default printer (with `mask`) and
// puts the previous default back when it goes.
class CaptureDefault {
public:
    explicit CaptureDefault(uint64_t mask = D_ALWAYS)
        : saved_(Printer::getDefPrinter()), capture_(new Capture), printer_(new Printer(capture_, mask)) {
        printer_->get_ref();
        Printer::setDefPrinter(printer_);
    }
    ~CaptureDefault() {
        Printer::setDefPrinter(saved_);
        if (saved_) saved_->rel_ref();
        printer_->rel_ref();
    }
    CaptureDefault(const CaptureDefault&) = delete;
    CaptureDefault& operator=(const CaptureDefault&) = delete;

    Printer* printer() const { return printer_; }
    Capture* capture() const { return capture_; }

private:
    Printer* saved_;
    Capture* capture_;
    Printer* printer_;
};

// A capturing default printer with the given classes for its life, read as
// one text.
class LogCapture {
public:
    explicit LogCapture(uint64_t mask = D_ALWAYS) : guard_(mask | D_ALWAYS) {}
    std::string text() { return guard_.capture()->all(); }
    void clear() { guard_.capture()->clear(); }
    bool contains(const std::string& s) { return text().find(s) != std::string::npos; }
    size_t count(const std::string& s) {
        std::string t = text();
        size_t n = 0;
        for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) n++;
        return n;
    }

private:
    CaptureDefault guard_;
};

}  // namespace coretest
