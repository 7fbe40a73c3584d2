// The commands' view of the managers' name files (the master writes them).
#pragma once

#include "zvapi/model/api/CmFile.h"
