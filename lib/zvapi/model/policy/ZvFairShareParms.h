// The parameters of a fair-share order (request 155): save the central
// manager's table (operation 1), or reset fair share or restore it from a
// saved file (operation 0). The file is named by its name alone: the
// central manager keeps its save files in its own fair-share directory.
#pragma once

#include "zvapi/model/policy/CmdParms.h"

class ZvFairShareParms : public Routed<ZvFairShareParms, CmdParms> {
public:
    enum Operation { RESET_OR_RESTORE = 0, SAVE = 1 };

    explicit ZvFairShareParms(int cmd_type = 0) : Routed(cmd_type) {}
    int sub_type() const override;
    static const FieldTable<ZvFairShareParms>& fields();

    // Logs the parameters under D_FAIRSHARE.
    void printData() const;

    int operation = RESET_OR_RESTORE;
    // Whether the command was given a save directory, and that text.
    int savedir_given = 0;
    string savedir;
    // The file: for a save, the name generated for it; for a restore, the
    // name given.
    string file_name;
    int file_name_given = 0;
};
