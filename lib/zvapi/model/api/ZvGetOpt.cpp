#include "zvapi/model/api/ZvGetOpt.h"

#include <cstdlib>
#include <cstring>

#include "zvapi/core/Log.h"
#include "zvapi/core/String.h"

namespace {
bool is_marker(char c) { return c == ':' || c == '^' || c == '#' || c == '!'; }
}  // namespace

ZvGetOpt::ZvGetOpt(int argc, char** argv, const char* optstring)
    : argc_(argv ? argc : 0), argv_(argv) {
    parse_optstring(optstring ? optstring : "");
}

ZvGetOpt::~ZvGetOpt() = default;

void ZvGetOpt::parse_optstring(const char* s) {
    size_t i = 0;
    while (s[i]) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (is_marker(c) || c == '@' || c == '-' || c <= ' ' || c >= 0x7f) {
            valid_ = false;   // a marker without its letter, or no letter at all
            ++i;
            continue;
        }
        if (specs_[c].kind != UNKNOWN) valid_ = false;   // letter given twice
        Spec sp;
        switch (s[i + 1]) {
        case ':': sp.kind = ONE; i += 2; break;
        case '^': sp.kind = LIST; i += 2; break;
        case '#': sp.kind = SIGNED; i += 2; break;
        case '!':
            if (s[i + 2] == '\0' || is_marker(s[i + 2])) {
                valid_ = false;
                i += 2;
                continue;
            }
            sp.kind = PREFIX;
            sp.prefix = s[i + 2];
            i += 3;
            break;
        default: sp.kind = FLAG; i += 1; break;
        }
        specs_[c] = sp;
    }
}

int ZvGetOpt::check_valid_optlist() {
    if (!valid_) {
        dprintfx(D_ALWAYS, "ZvGetOpt: the option string is not valid.\n");
        return -1;
    }
    return 0;
}

ZvGetOpt::Spec ZvGetOpt::spec(char letter) const {
    return specs_[static_cast<unsigned char>(letter)];
}

bool ZvGetOpt::is_option_word(const char* w) const { return w && w[0] == '-' && w[1] != '\0'; }

bool ZvGetOpt::is_own_option(const char* w) const {
    return is_option_word(w) && w[2] == '\0' && spec(w[1]).kind != UNKNOWN;
}

int ZvGetOpt::next(char& letter) {
    words_.clear();
    if (index_ >= argc_ || argv_[index_] == nullptr) return -1;

    const char* w = argv_[index_];
    if (!options_ended_ && std::strcmp(w, "--") == 0) {
        options_ended_ = true;
        ++index_;
        if (index_ >= argc_ || argv_[index_] == nullptr) return -1;
        w = argv_[index_];
    }

    if (options_ended_ || !is_option_word(w)) {
        while (index_ < argc_ && argv_[index_] &&
               (options_ended_ || !is_option_word(argv_[index_])))
            words_.push_back(argv_[index_++]);
        letter = BARE_WORDS;
        return static_cast<unsigned char>(letter);
    }

    ++index_;
    letter = w[1];
    Spec sp = spec(letter);
    bool joined = w[2] != '\0';
    if (joined) {
        // A flag takes no text; a prefix list takes only text with its prefix.
        if (sp.kind == FLAG || sp.kind == UNKNOWN || (sp.kind == PREFIX && w[2] != sp.prefix)) {
            letter = BAD_OPTION;
            return static_cast<unsigned char>(letter);
        }
        words_.push_back(w + 2);
    }

    auto more = [&]() { return index_ < argc_ && argv_[index_] != nullptr; };
    switch (sp.kind) {
    case ONE:
        if (!joined && more() && !is_option_word(argv_[index_])) words_.push_back(argv_[index_++]);
        break;
    case SIGNED:
        if (!joined && more() && !is_own_option(argv_[index_]) && std::strcmp(argv_[index_], "--") != 0)
            words_.push_back(argv_[index_++]);
        [[fallthrough]];
    case LIST:
        while (more() && !is_option_word(argv_[index_])) words_.push_back(argv_[index_++]);
        break;
    case PREFIX:
        while (more() && !is_option_word(argv_[index_]) && argv_[index_][0] == sp.prefix)
            words_.push_back(argv_[index_++]);
        break;
    case FLAG:
    case UNKNOWN:
        break;
    }
    return static_cast<unsigned char>(letter);
}

char* ZvGetOpt::value() const { return words_.empty() ? nullptr : strdupx(words_[0]); }

char** ZvGetOpt::list() const {
    if (words_.empty()) return nullptr;
    char** l = static_cast<char**>(std::calloc(words_.size() + 1, sizeof(char*)));
    if (!l) return nullptr;
    for (size_t i = 0; i < words_.size(); ++i) {
        l[i] = strdupx(words_[i]);
        if (!l[i]) {
            freelist(l);
            return nullptr;
        }
    }
    return l;
}

void ZvGetOpt::freelist(char** list) {
    if (!list) return;
    for (char** p = list; *p; ++p) std::free(*p);
    std::free(list);
}
