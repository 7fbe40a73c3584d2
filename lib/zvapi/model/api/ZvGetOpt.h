// Option reader of the commands.
//
// Option string grammar: each letter may be followed by one marker
//   (none)  a flag, no value
//   :       one value: the next word, unless it is an option word
//   ^       a list: the words up to the next option word
//   #       a list whose first word may begin with a sign ('+' or '-'),
//           as in "-d -30" or "-U - alice"; only a word that is exactly an
//           option of this string ("-R") is not taken as that first word
//   !c      a list of the words that begin with the character c ("!%")
// An option word is a word of two or more characters that begins with '-'.
// Each option stands in a word of its own; text joined to a letter that
// takes values ("-Rid", "-f%jn") is the first value; for "!c" it must begin
// with c. Words that belong to no option
// come in runs as the letter '@'. Letters outside the option string come back
// as themselves, without values; a word that groups a flag with more letters
// ("-lD") comes back as the letter BAD_OPTION. "--" ends the options: every
// word after it is a bare word.
#pragma once

#include <vector>

class ZvGetOpt {
public:
    static constexpr char BARE_WORDS = '@';
    static constexpr char BAD_OPTION = '\0';

    ZvGetOpt(int argc, char** argv, const char* optstring);
    ~ZvGetOpt();
    ZvGetOpt(const ZvGetOpt&) = delete;
    ZvGetOpt& operator=(const ZvGetOpt&) = delete;

    // 0 when the option string follows the grammar, -1 otherwise.
    int check_valid_optlist();

    // Stores the next option letter (or '@' for a run of bare words) and
    // returns it as a non-negative code; -1 when no argument is left.
    int next(char& letter);

    // Number of words that came with the current option.
    int listsize() const { return static_cast<int>(words_.size()); }
    // Heap copy of its first word (the caller frees it), or null.
    char* value() const;
    // Heap, null-terminated array of heap copies of its words, or null when
    // there are none; release it with freelist.
    char** list() const;
    static void freelist(char** list);

private:
    enum Kind { FLAG, ONE, LIST, SIGNED, PREFIX, UNKNOWN };
    struct Spec {
        Kind kind = UNKNOWN;
        char prefix = 0;
    };

    Spec spec(char letter) const;
    bool is_option_word(const char* w) const;
    bool is_own_option(const char* w) const;
    void parse_optstring(const char* s);

    int argc_;
    char** argv_;
    int index_ = 1;           // next argument to look at
    bool options_ended_ = false;
    bool valid_ = true;
    Spec specs_[256];
    std::vector<const char*> words_;   // values of the current option
};
