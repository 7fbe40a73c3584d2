// The orders of the records' step indexes and class sub-records.
//
// step_prio_compare and step_uprio_compare are the scheduler's queue orders;
// the records need them to build their indexes, so they live here and the
// scheduler uses these.
#pragma once

class cmStep;

// -1 when a goes first, 1 when b goes first, 0 when equal: a favoured step
// first; then a step of a favoured user; then the higher system priority;
// then the earlier queueOrderDate; then the smaller stepSequence.
int step_prio_compare(const cmStep* a, const cmStep* b);
// A favoured step first; then the higher priority its owner gave it; then
// the higher system priority; then the earlier queue date of its job; then
// the step ids as text.
int step_uprio_compare(const cmStep* a, const cmStep* b);
// A class sub-record's class name against a class-name key (text order).
int auxclass_name_compare(const void* stored_auxclass, const void* name);
