#include "commands/lib/TextLists.h"

#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdMessages.h"

namespace {

char* copy_text(const char* t) {
    char* c = strdup(t);
    if (!c) OutOfMemory();
    return c;
}

template <class V>
char* join(const V& v, int n) {
    std::string out;
    for (int i = 0; i < n; i++) {
        if (i) out += ' ';
        out += v[i].str();
    }
    return copy_text(out.c_str());
}

}  // namespace

int size_of_list(char** list) {
    int n = 0;
    while (list && list[n]) n++;
    return n;
}

char** create_new_list(const char* text) {
    if (!text) return nullptr;
    char** l = static_cast<char**>(calloc(2, sizeof(char*)));
    if (!l) OutOfMemory();
    l[0] = copy_text(text);
    return l;
}

void add_string_to_list(char*** list, const char* text) {
    if (!text || !list || !*list) return;
    const int n = size_of_list(*list);
    for (int i = 0; i < n; i++)
        if (strcmp((*list)[i], text) == 0) return;
    char** l = static_cast<char**>(realloc(*list, (n + 2) * sizeof(char*)));
    if (!l) OutOfMemory();
    l[n] = l[n + 1] = nullptr;
    l[n] = copy_text(text);
    *list = l;
}

char* VectorStringToChar3(const Vector<string>* v) {
    if (!v) return nullptr;
    return join(*v, v->size());
}

char* VectorStringToChar3(const std::vector<string>* v) {
    if (!v) return nullptr;
    return join(*v, static_cast<int>(v->size()));
}
