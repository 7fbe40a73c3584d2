// Test helpers: what the default printer prints; a scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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

// A fixture with a fresh directory under /tmp, removed with its content.
class TempDirTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zvcmdlibXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    // Writes a file of the directory.
    void write(const std::string& name, const std::string& text) {
        std::ofstream f(dir_ + "/" + name, std::ios::binary | std::ios::trunc);
        f << text;
    }
    std::string dir_;
};
