// Mail through the local mail program, started with an argument vector
// ("-oi", "--" and the recipients); the message goes to its standard input.
#pragma once

#include <vector>

#include "zvapi/core/String.h"

class LocalMailer {
public:
    // The program: the setting's mail program, else /usr/sbin/sendmail.
    LocalMailer();
    explicit LocalMailer(const char* program) : program_(program ? program : "") {}

    // 0 when the program took the message (exit code 0); -1 otherwise. A
    // recipient that is empty, begins with '-' or holds a blank or control
    // character is refused without running anything.
    int send(const std::vector<string>& recipients, const string& subject, const string& body);
    const string& program() const { return program_; }
    // What the program wrote on its standard error at the last send.
    const string& lastError() const { return last_error_; }

    static bool valid_recipient(const string& r);

private:
    string program_;
    string last_error_;
};
