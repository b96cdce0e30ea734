#!/usr/bin/env bash
# Fails when a product file includes a header of a higher layer that is not a named exception, when
# folders include each other (two directly, or more in a cycle; also through a named exception or between
# folders of one rank), when a header its opening comment calls internal to its folder is included from
# elsewhere, or when a file writes an error code as a number.
# Layers, lowest first (folders of one rank may include each other one way):
#   foundation < text < value < compiler < records < runtime < data < capi < server < types, tags < modules
# Inside tags/ every sub-folder counts as a folder of its own: tags/common/ (what the libraries share)
# stands below every tag library, tags/all/ (the master list) above them all, and the libraries between
# include each other one way at most, never in a cycle.
# Exceptions live in scripts/layer-exceptions.txt as "<folder> <included header>  # reason";
# docs/architecture.md explains each.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

product_files() {
    local dirs=()
    for d in foundation text value compiler records runtime data capi server types tags modules; do
        [ -d "$d" ] && dirs+=("$d")
    done
    find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sort
}

# One pass over every include line: a process per line made the check take most of a minute.
allowed=$(sed 's/#.*//' scripts/layer-exceptions.txt | awk 'NF >= 2 {print $1 " " $2}')
status=0
found=$(product_files | xargs -r grep -nE '^\s*#\s*include "[a-z]+/' /dev/null | awk -v allowed="$allowed" '
    # The folder a path counts in: its top folder, or for tags/ its sub-folder.
    function Folder(path,    parts, n) {
        n = split(path, parts, "/")
        return (parts[1] == "tags" && n > 2) ? "tags/" parts[2] : parts[1]
    }
    function Inner(folder,    name) {
        name = substr(folder, 6)
        return (name in inner) ? inner[name] : 1
    }
    BEGIN {
        split("foundation text value compiler records runtime data capi server", names, " ")
        for (i = 1; i <= 9; ++i) rank[names[i]] = i - 1
        rank["types"] = 9; rank["tags"] = 9; rank["modules"] = 10
        # Ranks inside tags/: the shared folder, the libraries, the master list.
        inner["common"] = 0; inner["all"] = 2
        n = split(allowed, lines, "\n")
        for (i = 1; i <= n; ++i) ok[lines[i]] = 1
    }
    {
        file = $0; sub(/:.*/, "", file)
        rest = substr($0, length(file) + 2)
        line = rest; sub(/:.*/, "", line)
        text = substr(rest, length(line) + 2)
        header = text
        if (match(text, /^#include "[^"]+"/)) header = substr(text, 11, RLENGTH - 11)
        from = file; sub(/\/.*/, "", from)
        to = header; sub(/\/.*/, "", to)
        if (!(from in rank) || !(to in rank)) next
        if (from != to) print "edge " from " " to
        node = Folder(file); target = Folder(header)
        if (node != target) print "node " node " " target
        if (from == "tags" && to == "tags" && Inner(target) > Inner(node)) {
            print "fail " file ":" line ": " node "/ includes " header ", which stands above it (tags/common/ is below" \
                  " every tag library, tags/all/ above them all)"
            next
        }
        if (rank[to] <= rank[from] || ((from " " header) in ok)) next
        print "fail " file ":" line ": " from "/ includes " header " of a higher layer (add an interface below, move the code," \
              " or name the exception in scripts/layer-exceptions.txt and docs/architecture.md)"
    }')
if grep -q '^fail ' <<<"$found"; then
    sed -n 's/^fail //p' <<<"$found"
    status=1
fi
edges=$(sed -n 's/^edge //p' <<<"$found")

# No folder cycle: of two folders at most one includes the other, and no longer chain leads back to its
# start (folders of tags/ counted one by one).
pairs=$(sed '/^$/d' <<<"$edges" | sort -u)
while read -r from to; do
    [ -n "$from" ] || continue
    if [[ "$from" < "$to" ]] && grep -qxF "$to $from" <<<"$pairs"; then
        echo "$from/ and $to/ include each other: one of the two directions must go through an interface"
        status=1
    fi
done <<<"$pairs"
cycles=$(sed -n 's/^node //p' <<<"$found" | sort -u | awk '
    { edge[$1, $2] = 1; reach[$1, $2] = 1; nodes[$1] = 1; nodes[$2] = 1 }
    END {
        for (k in nodes) for (i in nodes) if ((i, k) in reach) for (j in nodes) if ((k, j) in reach) reach[i, j] = 1
        for (i in nodes) {
            if (!((i, i) in reach) || (i in done)) continue
            # The folders of one cycle, named once, in order.
            list = ""; count = 0
            for (j in nodes) if ((i, j) in reach && (j, i) in reach) { done[j] = 1; member[++count] = j }
            for (a = 1; a <= count; ++a) for (b = a + 1; b <= count; ++b)
                if (member[b] < member[a]) { t = member[a]; member[a] = member[b]; member[b] = t }
            for (a = 1; a <= count; ++a) list = list (a > 1 ? ", " : "") member[a] "/"
            print count " " list
        }
    }')
while read -r count list; do
    [ -n "$count" ] || continue
    # Two top folders that include each other are reported above already.
    [ "$count" = 2 ] && [[ "$list" != *tags/* ]] && continue
    echo "$list include each other in a cycle: one of the directions must go through an interface"
    status=1
done <<<"$cycles"

# A header whose opening comment says "Internal to <folder>/." is included from that folder alone.
internal=$(product_files | grep '\.h$' | xargs -r awk '
    FNR == 1 { inside = 1 }
    inside && !/^\/\// { inside = 0 }
    inside && match($0, /Internal to [a-z]+\/\./) { print FILENAME " " substr($0, RSTART + 12, RLENGTH - 14) }' /dev/null)
while read -r header owner; do
    [ -n "$header" ] || continue
    outside=$(product_files | grep -v "^$owner/" | xargs -r grep -nF "#include \"$header\"" /dev/null || true)
    if [ -n "$outside" ]; then
        sed "s#\$# ($header is internal to $owner/: declare what others need in a header of its own)#" <<<"$outside"
        status=1
    fi
done <<<"$internal"

# Code names error codes from the one table in foundation/osError.h, never writes them as numbers
# (comments are not checked). The module interface's header repeats the codes a module meets, for
# modules that include nothing else; capi/ checks that they match the table.
numbers=$(product_files | grep -vE '^(foundation/osError|capi/orvik)\.h$' | xargs -r grep -nE -- '-(99[4-9][0-9]|10000)' /dev/null |
    sed -E 's#//.*$##' | grep -E '(^[^:]*:[0-9]+:|[^0-9A-Za-z_.])-(99[4-9][0-9]|10000)([^0-9]|$)' || true)
if [ -n "$numbers" ]; then
    echo "$numbers"
    echo "error codes above are written as numbers: use their names from foundation/osError.h"
    status=1
fi
exit $status
