// Captures the log lines of the process during a test.
#pragma once

#include <mutex>
#include <string>

#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"

class CaptureObj : public PrinterObj {
public:
    int dprintfx(const char* text, size_t len) override {
        std::lock_guard<std::mutex> g(m_);
        text_.append(text, len);
        return static_cast<int>(len);
    }
    std::string text() {
        std::lock_guard<std::mutex> g(m_);
        return text_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        text_.clear();
    }

private:
    std::mutex m_;
    std::string text_;
};

// Installs a capturing default printer with the given classes for its life.
class LogCapture {
public:
    explicit LogCapture(uint64_t mask = D_ALWAYS) {
        obj_ = new CaptureObj;
        printer_ = new Printer(obj_, mask | D_ALWAYS);
        old_ = Printer::getDefPrinter();
        Printer::setDefPrinter(printer_);
    }
    ~LogCapture() {
        Printer::setDefPrinter(old_);
        if (old_) old_->rel_ref();
    }
    std::string text() { return obj_->text(); }
    bool contains(const std::string& s) { return text().find(s) != std::string::npos; }
    size_t count(const std::string& s) {
        std::string t = text();
        size_t n = 0;
        for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) n++;
        return n;
    }

private:
    CaptureObj* obj_;
    Printer* printer_;
    Printer* old_;
};
