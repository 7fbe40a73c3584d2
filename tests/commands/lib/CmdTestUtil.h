// Test helper: captures what the default printer prints.
#pragma once

#include <cstdio>
#include <string>

#include "zvapi/core/Printer.h"
#include "zvapi/core/PrinterToFile.h"

class CaptureOutput {
public:
    CaptureOutput() : fp_(std::tmpfile()) {
        printer_ = new Printer(new PrinterToFile(fp_, "capture"), D_ALWAYS);
        Printer::setDefPrinter(printer_);
    }
    ~CaptureOutput() {
        Printer::setDefPrinter(nullptr);
        std::fclose(fp_);
    }
    CaptureOutput(const CaptureOutput&) = delete;
    CaptureOutput& operator=(const CaptureOutput&) = delete;

    // Everything printed so far.
    std::string text() {
        std::fflush(fp_);
        std::string out;
        long end = std::ftell(fp_);
        std::rewind(fp_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, fp_)) > 0) out.append(buf, n);
        std::fseek(fp_, end, SEEK_SET);
        return out;
    }

private:
    FILE* fp_;
    Printer* printer_;
};
