// Debug classes: the bits of the 64-bit flag mask given to dprintfx.
//
// A line prints when its mask has D_ALWAYS or when one of its class bits is
// enabled on the default printer. D_CATALOG is no class: it marks a line whose
// text comes from the message catalogue. The names below are the ones a
// daemon's debug setting (for example "D_LOCK D_FULLDEBUG") may list; a
// setting may also give numbers ("0x20") and remove a class with a leading
// '-' ("D_ALL -D_LOCK").
//
//   D_ALWAYS       0x1                 always printed
//   D_ERROR        0x2                 user-visible errors and messages
//   D_LIMITS       0x8                 step-limit orders
//   D_THREAD       0x10                thread start and end
//   D_LOCK         0x20                lock requests, grants and releases
//   D_STREAM       0x40                XDR record traffic
//   D_CATALOG      0x80                (marker) catalogue message follows
//   D_XACTION      0x400               request arrival and routing
//   D_REJECT       0x4000              rejected steps
//   D_STEP         0x8000              step life cycle
//   D_MACHINE      0x10000             machine updates
//   D_FULLDEBUG    0x20000             handler and daemon detail
//   D_CONFIG       0x80000             configuration and configurator
//   D_SCHED        0x100000            scheduling decisions
//   D_DUMP         0x400000            step and reservation dumps
//   D_DATABASE     0x1000000           configuration database
//   D_HEARTBEAT    0x2000000           heartbeats, adapter windows
//   D_QUEUE        0x4000000           user and group queues
//   D_STATS        0x20000000          thread and transaction counts
//   D_SEVERE       0x80000000          (a printer mask that enables no class)
//   D_RESERVATION  0x100000000         advance reservations
//   D_REFCOUNT     0x200000000         reference counts
//   D_RESOURCE     0x400000000         resource limit checks
//   D_SCHEDD       0x800000000         orders to schedds
//   D_FAIRSHARE    0x2000000000        fair share
//   D_JX           0x10000000000       torus machine detail
//   D_REQUEST      0x20000000000       request handler entry ("@@@")
//   D_ENTRY        0x40000000000       function entry and exit
//   D_JXWIRE       0x2000000000000000  torus wiring
//   D_ALL          every class
#pragma once

#include <cstdint>

#include "zvapi/core/String.h"

constexpr uint64_t D_ALWAYS = 0x1;
constexpr uint64_t D_ERROR = 0x2;
constexpr uint64_t D_LIMITS = 0x8;
constexpr uint64_t D_THREAD = 0x10;
constexpr uint64_t D_LOCK = 0x20;
constexpr uint64_t D_STREAM = 0x40;
constexpr uint64_t D_CATALOG = 0x80;
constexpr uint64_t D_XACTION = 0x400;
constexpr uint64_t D_REJECT = 0x4000;
constexpr uint64_t D_STEP = 0x8000;
constexpr uint64_t D_MACHINE = 0x10000;
constexpr uint64_t D_FULLDEBUG = 0x20000;
constexpr uint64_t D_CONFIG = 0x80000;
constexpr uint64_t D_SCHED = 0x100000;
constexpr uint64_t D_DUMP = 0x400000;
constexpr uint64_t D_DATABASE = 0x1000000;
constexpr uint64_t D_HEARTBEAT = 0x2000000;
constexpr uint64_t D_QUEUE = 0x4000000;
constexpr uint64_t D_STATS = 0x20000000;
constexpr uint64_t D_SEVERE = 0x80000000ULL;
constexpr uint64_t D_RESERVATION = 0x100000000ULL;
constexpr uint64_t D_REFCOUNT = 0x200000000ULL;
constexpr uint64_t D_RESOURCE = 0x400000000ULL;
constexpr uint64_t D_SCHEDD = 0x800000000ULL;
constexpr uint64_t D_FAIRSHARE = 0x2000000000ULL;
constexpr uint64_t D_JX = 0x10000000000ULL;
constexpr uint64_t D_REQUEST = 0x20000000000ULL;
constexpr uint64_t D_ENTRY = 0x40000000000ULL;
constexpr uint64_t D_JXWIRE = 0x2000000000000000ULL;
constexpr uint64_t D_ALL = ~D_CATALOG;

// The mask of one class name ("D_LOCK" or "LOCK", any case), 0 when unknown.
uint64_t debug_class_by_name(const char* name);
// The name of a single class bit, or null.
const char* debug_class_name(uint64_t bit);

// Parses a debug setting: names and numbers separated by blanks or commas,
// a leading '-' removes. Unknown words are listed, blank-separated, in
// `unknown` when given; they are otherwise ignored.
uint64_t parse_debug_classes(const char* setting, string* unknown = nullptr);

// Sets the classes enabled on the default printer from a setting or a mask;
// returns the new mask (0 when there is no default printer).
uint64_t set_debug_classes(const char* setting, string* unknown = nullptr);
uint64_t set_debug_classes(uint64_t mask);
