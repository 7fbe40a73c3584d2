// Usage line and extended help of zvq.
#include <cstdlib>

#include "commands/lib/CmdMessages.h"
#include "commands/zvq/Zvq.h"
#include "zvapi/core/Log.h"

namespace {

// Prints one option in brackets, as in " [ -s ]". The brackets are catalogue messages of their
// own, so the option text must not contain them. The text given here is the default for its set
// and number.
void item(int set, int number, const char* text) {
    dprintfx(0x83, 1, 42, " [");
    dprintfx(0x83, set, number, "%s", text);
    dprintfx(0x83, 1, 43, " ]");
}

// Prints one paragraph of the extended help and a blank line after it. The line breaks are written
// without a message number, so they do not depend on the catalogue.
void section(int set, int number, const char* text) {
    dprintfx(0x83, set, number, "%s", text);
    dprintfx(3, "\n\n");
}

}  // namespace

// Prints the syntax as a single line. A nonzero flag then ends the program with status 1; with 0
// it returns, which extended_usage relies on to go on with the options.
void usage(int flag) {
    dprintfx(0x83, 1, 41, "Usage: %1$s", "zvq");
    item(1, 48, " -?");
    item(1, 46, " -H");
    item(1, 49, " -v");
    item(1, 67, " -W");
    // Written out because item() closes its bracket at once, while -d must appear inside the
    // brackets of -x: " [ -x [ -d ] ]".
    dprintfx(0x83, 1, 42, " [");
    dprintfx(0x83, 1, 50, "%s", " -x");
    item(1, 82, " -d");
    dprintfx(0x83, 1, 43, " ]");
    item(1, 51, " -s");
    item(1, 52, " -p");
    item(1, 54, " -l");
    item(1, 53, " -w");
    item(1, 190, " -X {cluster_list | all}");
    item(1, 55, " -j joblist | joblist");
    item(1, 56, " -u userlist");
    item(1, 57, " -h hostlist");
    item(1, 58, " -c classlist");
    // Also written out: the option and its argument are two messages from different sets within
    // one pair of brackets, giving " [ -R reservationlist ]".
    dprintfx(0x83, 1, 42, " [");
    dprintfx(0x83, 1, 97, "%s", " -R");
    dprintfx(0x83, 42, 5, "%s", " reservationlist");
    dprintfx(0x83, 1, 43, " ]");
    item(1, 59, " -f category_list");
    item(1, 60, " -r category_list");
    item(1, 81, " -b");
    // Ends the line here, since none of the pieces above has a line break in its default text.
    dprintfx(3, "\n");
    if (flag) exit(1);
}

// Prints the syntax line, then a paragraph per option, and never returns: it ends the program with
// status 0, since help that was asked for is not an error.
void extended_usage() {
    usage(0);
    dprintfx(3, "\n");
    dprintfx(0x83, 1, 61, "Options:");
    dprintfx(3, "\n\n");
    section(1, 63, " -?  Provides a short usage message.");
    section(1, 62, " -H  Provides extended help information.");
    section(1, 119, " -v  Outputs the name of the command, release number, service level, service level date, and "
                    "operating system used to build the command.");
    section(1, 68, " -W  Widens the columns of tabular output to fit the widest entry.");
    section(14, 433, " -x  Provides extended information about a selected job.");
    section(14, 660, " -d  Shows the keyword statements of the job command file as the user wrote them; used only "
                     "with -x.");
    section(14, 434, " -s  Shows why the selected jobs remain in the Hold, NotQueued, Idle or Deferred state.");
    // This default text brings its own line break, so one more blank line follows it than after
    // its neighbours.
    section(14, 826, " -p  Provides information on the step's preemption history\n");
    section(14, 435, " -l  Provides a long listing for each job.");
    section(14, 809, " -w  Shows the CPU and memory statistics (real, virtual and large page) of running jobs; with "
                     "-h give one host name and one step identifier.");
    // An option with an argument takes two sections: a heading that reuses the message of the
    // syntax line (set 1, 190) and a description from set 14. A new default text for such a
    // heading has to be changed in usage() as well.
    section(1, 190, " -X {cluster_list | all}");
    section(14, 671, "     The clusters (or all) on which zvq runs; when a job list is also given, -X must come "
                     "after it.");
    section(1, 55, " -j joblist | joblist");
    section(14, 436, "     A blank-delimited list of job steps host.jobid.stepid: host defaults to the local "
                     "machine, jobid is the number that zvsubmit assigned, and without stepid all steps of the job "
                     "are shown.");
    section(1, 56, " -u userlist");
    section(14, 437, "     A blank-delimited list of users: with -h only their jobs on the listed machines, alone "
                     "their jobs on the schedd host.");
    section(1, 57, " -h hostlist");
    section(14, 438, "     A blank-delimited list of machines: without -s all their jobs, with -s the machines "
                     "considered for idle jobs; with -u the users narrow the selection.");
    section(1, 58, " -c classlist");
    section(14, 439, "     A blank-delimited list of classes: with -h only those classes on the listed machines, "
                     "alone on the schedd host.");
    // The heading consists of two messages that belong on one line. section() would break the line
    // after the first, so the parts are printed directly and the blank line is added by hand.
    dprintfx(0x83, 1, 97, "%s", " -R");
    dprintfx(0x83, 42, 5, "%s", " reservationlist");
    dprintfx(3, "\n\n");
    // No line break follows, because the next section continues this sentence: its text starts
    // with a colon right after "[host.]rid[.r]".
    dprintfx(0x83, 14, 623, "%s", "     A blank-delimited list of reservation identifiers of the form [host.]rid[.r]");
    section(42, 19, ": host is the schedd machine (the local one by default), rid is required, r is optional.");
    section(1, 59, " -f category_list");
    // The list is the argument of "%s" and not the format itself, so field names such as %jn and
    // %c are printed as they stand instead of being read as conversions.
    dprintfx(0x83, 14, 440, "%s",
             "     A listing of the fields named in the category list:\n"
             "     %jn    Job Name\n     %sn    Step Name\n     %id    Step ID\n     %o     Owner\n"
             "     %st    Status\n     %dq    Queue Date\n     %dd    Dispatch Date\n     %dc    Completion Date\n"
             "     %dh    Hold Date\n     %cc    Completion Code\n     %p     User Priority\n"
             "     %is    Virtual Image Size\n     %jt    Job Type (serial/parallel/pvm)\n"
             "     %nh    Number of hosts allocated to job\n     %c     Class\n     %gl    Zorvane Group\n"
             "     %gu    Unix Group\n     %a     Account Number\n     %h     Host (first host name if more than one)");
    // The list above ends without a line break, so the %R entry, a message of its own, needs one
    // before it.
    dprintfx(3, "\n");
    dprintfx(0x83, 14, 624, "%s", "     %R     Reservation ID");
    dprintfx(3, "\n");
    // One further field name per message: the number within set 14 and the default text. Each text
    // ends its own line, so the loop below adds no breaks.
    struct K {
        int n;
        const char* t;
    };
    static const K keys[] = {{674, "     %X     Scheduling Cluster\n"}, {675, "     %Xs    Submitting Cluster\n"},
                             {687, "     %Xf    Sending Cluster\n"},    {676, "     %Xk    Requested Cluster\n"},
                             {679, "     %Xu    Submitting User\n"},    {771, "     %fj    Favored Job\n"},
                             {791, "     %JX    JX Job State\n"},       {792, "     %PT    JX Partition State\n"},
                             {793, "     %BB    JX Partition Name\n"},  {794, "     %BS    Number of JX Compute Nodes\n"}};
    // The texts contain percent signs, so they too are passed as arguments of "%s".
    for (const K& k : keys) dprintfx(0x83, 14, k.n, "%s", k.t);
    dprintfx(3, "\n\n");
    section(1, 60, " -r category_list");
    section(14, 441, "     The same fields as raw lines, separated by '!'; -f, -r and -l exclude each other.");
    section(1, 81, " -b");
    section(14, 710, "     A summary listing of jobs with jobtype=nimbrel and their Nimbrel information; -f, -r, -w, "
                     "-d and -l exclude -b.");
    // Ends the whole program, so a caller must have nothing left to do after asking for the help.
    exit(0);
}
