#!/usr/bin/env bash
# Checks the layer rule: no file includes a header of a higher layer, and no
# lower layer forward-declares a class of a higher one, unless the link is
# listed in scripts/layers-allow.txt with its reason (an opaque pointer; a
# test that runs a higher folder's real code).
#
# Layers, bottom up: lib/zvapi/core < lib/zvapi/net < lib/util and
# lib/zvdbapi <
# lib/zvapi/config < lib/zvapi/model < the programs' folders. Of those,
# cm/ includes only cm/, commands/ only commands/ (lib/ < each command's own
# folder), master/ and tools/ only themselves; none includes another program
# folder. Inside cm/ each subsystem folder has its place (cm_order below)
# and uses only the folders before it; a later one is reached through a
# service slot. tests/X is checked as X; tests/fuzz/ and bench/ may include
# everything.
#
#   check-layers.sh [DIR]     checks the tree at DIR (default: this repository)
#   check-layers.sh --self-test
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)

# The subsystem folders of cm/, bottom up; a folder uses only those before
# it (and its own). Folders on one line share a place.
#
# records and machines share the bottom place: a step keeps its machines'
# counters, adapter windows and lock order (cm/records/cmStep*.cpp,
# StepMachines.cpp read cmMachine), and a machine keeps its steps, their
# records and limits (most of cm/machines reads cmStep, the class and user
# records). Neither direction is a few declarations that could move down.
#
# queries (the job, machine, cluster and class query answers) stands below
# handlers, whose query requests call it, and qryhelper, which answers the
# job queries handed over to it.
cm_order=(
    "records machines"
    "daemon"
    "scheduler"
    "preemption"
    "reservations"
    "torus"
    "scaleacross"
    "queries"
    "handlers"
    "qryhelper"
    "programs"
)

# The place (1 ...) of each cm/ folder.
declare -A cm_places=()
for i in "${!cm_order[@]}"; do
    for f in ${cm_order[$i]}; do cm_places[$f]=$((i + 1)); done
done
unset i f

# Sets layer to "rank group folder place" for a path relative to the top,
# or to nothing for a file outside the layers. rank: 1 core, 2 net, 3 util,
# 4 config, 5 model, 6 program folders, 9 everything may be included.
# place orders the folders of one program group (cm/: cm_order, 0 for a
# folder that has none; commands/: 1 lib, 2 a command); group and folder
# are "-" where they do not matter.
layer_of() {
    local p=$1
    layer=
    case $p in
        tests/fuzz/* | bench/*) layer="9 top - 0"; return ;;
        tests/zvapi/* | tests/util/* | tests/zvdbapi/*) p=lib/${p#tests/} ;;
        tests/*) p=${p#tests/} ;;
    esac
    case $p in
        lib/zvapi/core/*) layer="1 lib - 0" ;;
        lib/zvapi/net/*) layer="2 lib - 0" ;;
        lib/util/*) layer="3 lib - 0" ;;
        lib/zvdbapi/*) layer="3 lib - 0" ;;
        lib/zvapi/config/*) layer="4 lib - 0" ;;
        lib/zvapi/model/*) layer="5 lib - 0" ;;
        cm/*/*)
            local f=${p#cm/}
            f=${f%%/*}
            layer="6 cm $f ${cm_places[$f]:-0}" ;;
        cm/*) layer="6 cm - 0" ;;
        commands/*)
            local f=${p#commands/}
            case $f in */*) f=${f%%/*} ;; *) f=- ;; esac
            if [ "$f" = lib ]; then layer="6 commands lib 1"; else layer="6 commands $f 2"; fi ;;
        master/*) layer="6 master - 1" ;;
        tools/*) layer="6 tools - 1" ;;
    esac
}

# allowed "rank group folder place" "rank group folder place": may the
# first include (or name a class of) the second?
allowed() {
    local r1 g1 f1 n1 r2 g2 f2 n2
    read -r r1 g1 f1 n1 <<<"$1"
    read -r r2 g2 f2 n2 <<<"$2"
    [ "$r1" = 9 ] && return 0
    if [ "$r2" = 6 ]; then
        # A program folder: only from the same program, never upwards.
        [ "$r1" = 6 ] && [ "$g1" = "$g2" ] || return 1
        [ "$f1" = "$f2" ] && return 0
        # A folder without a place uses and is used by nothing else.
        [ "$n1" != 0 ] && [ "$n2" != 0 ] || return 1
        [ "$n2" -le "$n1" ] || return 1
        # One command never includes another's folder.
        [ "$g1" = commands ] && [ "$n1" = 2 ] && [ "$n2" = 2 ] && return 1
        return 0
    fi
    [ "$r1" = 6 ] && return 0
    [ "$r2" -le "$r1" ]
}

# Sets resolved to the file an include names, relative to the top; fails
# when it is not one of ours.
resolve() {
    local top=$1 file=$2 kind=$3 name=$4 c
    local cands=()
    resolved=
    [ "$kind" = '"' ] && cands+=("${file%/*}/$name")
    cands+=("lib/$name" "$name")
    case $file in tests/* | bench/*) cands+=("tests/$name") ;; esac
    for c in "${cands[@]}"; do
        if [ -f "$top/$c" ]; then
            case $c in
                *..* | ./*) c=$(realpath -m --relative-to="$top" "$top/$c") ;;
            esac
            resolved=$c
            return 0
        fi
    done
    return 1
}

check_tree() {
    local top=$1 bad=0
    local allow_file="$top/scripts/layers-allow.txt"
    local -A allow=() used=()
    if [ -f "$allow_file" ]; then
        local a b
        while read -r a b _; do
            case $a in '' | '#'*) continue ;; esac
            allow["$a $b"]=1
        done <"$allow_file"
    fi

    local files
    files=$(cd "$top" && find lib cm commands master tools tests bench -type f \
        \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.c' \) 2>/dev/null | sort)

    # Every folder of cm/ has its place.
    local folder
    while IFS= read -r folder; do
        [ -n "$folder" ] || continue
        [ -n "${cm_places[$folder]:-}" ] && continue
        echo "layer rule: cm/$folder has no place in the order of the subsystem folders (cm_order in scripts/check-layers.sh)"
        bad=1
    done < <(grep -oE '^(tests/)?cm/[^/]+/' <<<"$files" | sed -E 's#^(tests/)?cm/##; s#/$##' | sort -u)

    # Includes.
    local include_re='^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*(["<])([^">]+)[">]'
    local file line kind name target lf lt
    while IFS= read -r file; do
        layer_of "$file"
        lf=$layer
        [ -n "$lf" ] || continue
        while IFS= read -r line; do
            [[ $line =~ $include_re ]] || continue
            kind=${BASH_REMATCH[2]}
            name=${BASH_REMATCH[3]}
            resolve "$top" "$file" "$kind" "$name" || continue
            target=$resolved
            layer_of "$target"
            lt=$layer
            [ -n "$lt" ] || continue
            allowed "$lf" "$lt" && continue
            if [ -n "${allow["$file $target"]:-}" ]; then used["$file $target"]=1; continue; fi
            echo "layer rule: $file:${line%%:*} includes $target (a higher layer)"
            bad=1
        done < <(grep -nE '^[[:space:]]*#[[:space:]]*include' "$top/$file")
    done <<<"$files"

    # Classes defined in the headers of the layers, and the forward
    # declarations of them below their layer.
    local -A defined=()
    local headers cls
    headers=$(grep -E '\.(h|hpp)$' <<<"$files" | grep -vE '^(tests|bench)/')
    while IFS=: read -r file cls; do
        [ -n "$file" ] || continue
        [ -n "${defined[$cls]:-}" ] || defined[$cls]=$file
    done < <(cd "$top" && xargs -r grep -HoE '^[[:space:]]*(class|struct)[[:space:]]+[A-Za-z_][A-Za-z0-9_]*([[:space:]]+final)?[[:space:]]*([:{]|$)' <<<"$headers" |
        sed -E 's/:[[:space:]]*(class|struct)[[:space:]]+([A-Za-z0-9_]+).*/:\2/')
    while IFS=: read -r file line cls; do
        [ -n "$file" ] || continue
        cls=$(sed -E 's/^[[:space:]]*(class|struct)[[:space:]]+([A-Za-z0-9_]+).*/\2/' <<<"$cls")
        target=${defined[$cls]:-}
        [ -n "$target" ] || continue
        layer_of "$file"
        lf=$layer
        layer_of "$target"
        lt=$layer
        [ -n "$lf" ] && [ -n "$lt" ] || continue
        allowed "$lf" "$lt" && continue
        if [ -n "${allow["$file $cls"]:-}" ]; then used["$file $cls"]=1; continue; fi
        echo "layer rule: $file:$line declares $cls of $target (a higher layer); list it in scripts/layers-allow.txt if it is an opaque link"
        bad=1
    done < <(cd "$top" && grep -vE '^(tests|bench)/' <<<"$files" |
        xargs -r grep -HnE '^[[:space:]]*(class|struct)[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*;')

    local k
    for k in "${!allow[@]}"; do
        [ -n "${used[$k]:-}" ] || echo "layer rule: note: allow-list entry '$k' is no longer needed" >&2
    done
    return $bad
}

# Builds small trees, one fault each, and expects the check to find exactly
# the faulty ones.
self_test() {
    local tmp fails=0
    tmp=$(mktemp -d) || return 1
    trap 'rm -rf "$tmp"' RETURN
    # name | includer | include line | expected (0 passes, 1 fails)
    local cases=(
        "net uses core|lib/zvapi/net/A.h|#include \"zvapi/core/X.h\"|0"
        "core uses net|lib/zvapi/core/A.h|#include \"zvapi/net/X.h\"|1"
        "core uses net by angle|lib/zvapi/core/A.cpp|#  include <zvapi/net/X.h>|1"
        "util uses model|lib/util/A.h|#include \"zvapi/model/X.h\"|1"
        "util uses net|lib/util/A.h|#include \"zvapi/net/X.h\"|0"
        "config uses model|lib/zvapi/config/A.h|#include \"zvapi/model/X.h\"|1"
        "model family uses another|lib/zvapi/model/api/A.h|#include \"zvapi/model/job/X.h\"|0"
        "model uses cm|lib/zvapi/model/job/A.h|#include \"cm/records/X.h\"|1"
        "records uses daemon|cm/records/A.h|#include \"cm/daemon/X.h\"|1"
        "machines uses scheduler|cm/machines/A.cpp|#include \"cm/scheduler/X.h\"|1"
        "records uses machines|cm/records/A.h|#include \"cm/machines/X.h\"|0"
        "daemon uses records|cm/daemon/A.h|#include \"cm/records/X.h\"|0"
        "daemon uses handlers|cm/daemon/A.h|#include \"cm/handlers/X.h\"|1"
        "handlers use scheduler|cm/handlers/A.h|#include \"cm/scheduler/X.h\"|0"
        "scheduler uses programs|cm/scheduler/A.h|#include \"cm/programs/X.h\"|1"
        "scheduler uses daemon|cm/scheduler/A.h|#include \"cm/daemon/X.h\"|0"
        "daemon uses scheduler|cm/daemon/A.cpp|#include \"cm/scheduler/X.h\"|1"
        "scheduler uses preemption|cm/scheduler/A.cpp|#include \"cm/preemption/X.h\"|1"
        "preemption uses scheduler|cm/preemption/A.h|#include \"cm/scheduler/X.h\"|0"
        "preemption uses handlers|cm/preemption/A.cpp|#include \"cm/handlers/X.h\"|1"
        "handlers use preemption|cm/handlers/A.cpp|#include \"cm/preemption/X.h\"|0"
        "scheduler uses handlers|cm/scheduler/A.h|#include \"cm/handlers/X.h\"|1"
        "preemption uses reservations|cm/preemption/A.h|#include \"cm/reservations/X.h\"|1"
        "reservations use preemption|cm/reservations/A.h|#include \"cm/preemption/X.h\"|0"
        "reservations use torus|cm/reservations/A.cpp|#include \"cm/torus/X.h\"|1"
        "torus uses reservations|cm/torus/A.cpp|#include \"cm/reservations/X.h\"|0"
        "torus uses scale-across|cm/torus/A.h|#include \"cm/scaleacross/X.h\"|1"
        "scale-across uses torus|cm/scaleacross/A.h|#include \"cm/torus/X.h\"|0"
        "scale-across uses handlers|cm/scaleacross/A.cpp|#include \"cm/handlers/X.h\"|1"
        "handlers use scale-across|cm/handlers/A.cpp|#include \"cm/scaleacross/X.h\"|0"
        "queries use handlers|cm/queries/A.cpp|#include \"cm/handlers/X.h\"|1"
        "handlers use queries|cm/handlers/A.cpp|#include \"cm/queries/X.h\"|0"
        "handlers use the query helper|cm/handlers/A.cpp|#include \"cm/qryhelper/X.h\"|1"
        "query helper uses handlers|cm/qryhelper/A.cpp|#include \"cm/handlers/X.h\"|0"
        "query helper uses programs|cm/qryhelper/A.cpp|#include \"cm/programs/X.h\"|1"
        "programs use the query helper|cm/programs/A.cpp|#include \"cm/qryhelper/X.h\"|0"
        "machines use records|cm/machines/A.cpp|#include \"cm/records/X.h\"|0"
        "a folder without a place|cm/newthing/A.h|#include \"zvapi/core/X.h\"|1"
        "preemption test uses handlers|tests/cm/preemption/ATest.cpp|#include \"cm/handlers/X.h\"|1"
        "listed preemption test uses handlers|tests/cm/preemption/BTest.cpp|#include \"cm/handlers/X.h\"|0"
        "handlers test uses preemption|tests/cm/handlers/ATest.cpp|#include \"cm/preemption/X.h\"|0"
        "preemption declares a handlers class|cm/preemption/A.h|class HandlerThing;|1"
        "handlers declare a preemption class|cm/handlers/A.h|class PreemptionThing;|0"
        "commands use model|commands/lib/A.h|#include \"zvapi/model/api/X.h\"|0"
        "commands use cm|commands/zvq/A.cpp|#include \"cm/records/X.h\"|1"
        "command uses another command|commands/zvq/A.cpp|#include \"commands/zvstatus/X.h\"|1"
        "command uses commands lib|commands/zvq/A.cpp|#include \"commands/lib/X.h\"|0"
        "commands lib uses a command|commands/lib/A.cpp|#include \"commands/zvq/X.h\"|1"
        "master uses cm|master/A.cpp|#include \"cm/daemon/X.h\"|1"
        "tools use cm|tools/schedd/A.cpp|#include \"cm/daemon/X.h\"|1"
        "tools use model|tools/schedd/A.cpp|#include \"zvapi/model/job/X.h\"|0"
        "relative include upwards|lib/zvapi/core/A.h|#include \"../net/X.h\"|1"
        "core test uses net|tests/zvapi/core/ATest.cpp|#include \"zvapi/net/X.h\"|1"
        "core test uses net test helper|tests/zvapi/core/ATest.cpp|#include \"zvapi/net/Helper.h\"|1"
        "fuzz uses commands|tests/fuzz/A.cpp|#include \"commands/lib/X.h\"|0"
        "system header|lib/zvapi/core/A.h|#include <vector>|0"
        "forward declaration upwards|lib/zvapi/core/A.h|class Higher;|1"
        "allowed forward declaration|lib/zvapi/core/B.h|class Higher;|0"
    )
    local c name file text want d got
    for c in "${cases[@]}"; do
        IFS='|' read -r name file text want <<<"$c"
        d="$tmp/t"
        rm -rf "$d"
        mkdir -p "$d/scripts"
        for h in lib/zvapi/core lib/zvapi/net lib/zvapi/model lib/zvapi/model/job lib/zvapi/model/api \
            cm/records cm/machines cm/daemon cm/scheduler cm/preemption cm/reservations cm/torus \
            cm/scaleacross cm/queries cm/handlers cm/qryhelper cm/programs \
            commands/lib commands/zvstatus commands/zvq; do
            mkdir -p "$d/$h"
            echo "#pragma once" >"$d/$h/X.h"
        done
        mkdir -p "$d/tests/zvapi/net"
        echo "#pragma once" >"$d/tests/zvapi/net/Helper.h"
        printf 'class Higher {\n};\n' >"$d/lib/zvapi/net/Higher.h"
        printf 'class HandlerThing {\n};\n' >"$d/cm/handlers/HandlerThing.h"
        printf 'class PreemptionThing {\n};\n' >"$d/cm/preemption/PreemptionThing.h"
        printf '%s\n' "lib/zvapi/core/B.h Higher  # opaque link" \
            "tests/cm/preemption/BTest.cpp cm/handlers/X.h  # runs the handlers' code" >"$d/scripts/layers-allow.txt"
        mkdir -p "$d/$(dirname "$file")"
        printf '%s\n' "$text" >"$d/$file"
        if check_tree "$d" >"$tmp/out" 2>/dev/null; then got=0; else got=1; fi
        if [ "$got" != "$want" ]; then
            echo "self-test: '$name': expected $([ "$want" = 1 ] && echo a fault || echo no fault), got:"
            cat "$tmp/out"
            fails=1
        fi
    done
    [ "$fails" = 0 ] && echo "check-layers self-test: ${#cases[@]} cases passed"
    return $fails
}

if [ "${1:-}" = --self-test ]; then
    self_test
    exit $?
fi
top=$(cd "${1:-$here/..}" && pwd)
if check_tree "$top"; then
    echo "check-layers: no include crosses a layer upwards"
else
    exit 1
fi
