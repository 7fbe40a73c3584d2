// Zorv_master: the master daemon. Unless told -f first, it forks and the
// parent waits: the child kills it once the start-up checks have passed, or
// the parent ends with the child's status when the child ends first.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "master/Master.h"

int main(int argc, char** argv) {
    quietmode = 0;
    if (argc > 1 && argv[1] && argv[1][0] == '-' && argv[1][1] == 'f') {
        Master::background = 0;
    } else if (Master::background && getppid() != 0) {
        pid_t child = fork();
        if (child < 0) {
            std::fprintf(stderr, "%1$s: 2539-477 Cannot fork child process. errno = %2$d\n", argv[0], errno);
            return 1;
        }
        if (child > 0) {
            int st = 0;
            while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
            }
            if (WIFEXITED(st)) _exit(WEXITSTATUS(st));
            _exit(128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0));
        }
    }
    Master* m = new Master;
    int rc = m->main(argc, argv);
    std::fflush(nullptr);
    // The process ends here; its threads are not unwound.
    _exit(rc);
}
