#include "commands/zvq/Zvq.h"
#include "zvapi/core/HeapPages.h"

// A large queue decodes into hundreds of megabytes of small objects: the
// heap is on huge pages where the kernel offers them (ZORV_HEAP_LARGE_PAGES=0
// turns it off).
int main(int argc, char** argv) {
    HeapPages::reexec_with_large_pages(argv);
    return zvq_main(argc, argv);
}
