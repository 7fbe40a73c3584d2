// Scan callback of the timed queues: takes a reference on each entry and
// appends it to a SimpleVector<Context*> (the caller releases them).
#pragma once

class Context;

void insert_context(Context* c, void* list, void* third);
