// The job command file: keyword statements "# @ keyword = value" (blanks
// around '#', '@' and '=' are free, keywords are compared without case) and
// "# @ queue", which ends one step. A step takes every keyword given before
// its queue statement, those of earlier steps included, but for step_name
// and dependency, which belong to the step they precede. Every other line
// is the job's script and is not read.
//
// Keywords: job_name, step_name, class, group, account_no, comment,
// executable, arguments, input, output, error, initialdir, shell, job_type
// (serial, parallel), node ("n" or "min,max"), tasks_per_node, total_tasks
// (spread evenly over a fixed node count), wall_clock_limit ("hard[,soft]",
// each [[hh:]mm:]ss or "unlimited"), user_priority (0-100), hold (user,
// system, usersys), notification (always, error, start, never, complete),
// notify_user, dependency, environment ("NAME=value; ..."), requirements,
// preferences, node_usage (shared, not_shared, slice_not_shared), restart
// (yes, no), checkpoint (yes, no, interval), resources (consumables of
// each task instance, "name(amount) ...") and node_resources (of each
// node; a resource is named in one of the two only).
#pragma once

#include <string>
#include <vector>

#include "zvapi/core/String.h"

class Job;

struct JobCommandFileResult {
    Job* job = nullptr;               // the job (owned by the caller), null on errors
    std::vector<std::string> errors;  // one text per fault, "line N: ..." first
};

// Parses the text of a job command file. A job is made only when the whole
// file is sound; its steps have no ids yet (the schedd numbers the job).
// At most MAX_STEPS steps and MAX_LINE bytes a statement line.
constexpr int JCF_MAX_STEPS = 4096;
constexpr size_t JCF_MAX_LINE = 64 * 1024;
JobCommandFileResult parse_job_command_file(const std::string& text);

// "[[hh:]mm:]ss" or "unlimited" (-1) in seconds; false when not a time.
bool parse_jcf_time(const std::string& text, int64_t& seconds);
