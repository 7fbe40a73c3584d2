// Filling the job-control parameter objects from a command's lists (each a
// null-terminated array of texts, or null). Each answers 0 when the object
// holds a request that can be sent, nonzero otherwise.
#pragma once

#include "zvapi/model/policy/JobControlParms.h"

int setZvCancelParms(ZvCancelParms* p, char** users, char** hosts, char** steps, char** jobs);
int setZvHoldParms(ZvHoldParms* p, int type, char** users, char** hosts, char** steps, char** jobs);
// Refused without a step or job.
int setZvPrioParms(ZvPrioParms* p, int type, int value, char** steps, char** jobs);
// Refused without a step or job.
int setZvFavorjobParms(ZvFavorjobParms* p, int type, char** steps, char** jobs);
// Refused without a user.
int setZvFavoruserParms(ZvFavoruserParms* p, int type, char** users);
