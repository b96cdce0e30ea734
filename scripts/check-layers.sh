#!/usr/bin/env bash
# Fails when a product file includes a header of a higher layer that is not a named exception, when two
# folders include each other (also through a named exception or between folders of one rank), or when
# a file writes an error code as a number.
# Layers, lowest first (folders of one rank may include each other):
#   foundation < text < value < compiler < records < runtime < data < capi < server < types, tags < modules
# Exceptions live in scripts/layer-exceptions.txt as "<folder> <included header>  # reason";
# docs/architecture.md explains each.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

rank() {
    case "$1" in
        foundation) echo 0 ;;
        text) echo 1 ;;
        value) echo 2 ;;
        compiler) echo 3 ;;
        records) echo 4 ;;
        runtime) echo 5 ;;
        data) echo 6 ;;
        capi) echo 7 ;;
        server) echo 8 ;;
        types | tags) echo 9 ;;
        modules) echo 10 ;;
        *) echo -1 ;;
    esac
}

product_files() {
    local dirs=()
    for d in foundation text value compiler records runtime data capi server types tags modules; do
        [ -d "$d" ] && dirs+=("$d")
    done
    find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sort
}

allowed=$(sed 's/#.*//' scripts/layer-exceptions.txt | awk 'NF >= 2 {print $1 " " $2}')
status=0
edges=""
while IFS=: read -r file line text; do
    from=${file%%/*}
    header=$(sed -E 's/^#include "([^"]+)".*/\1/' <<<"$text")
    to=${header%%/*}
    from_rank=$(rank "$from")
    to_rank=$(rank "$to")
    [ "$from_rank" -ge 0 ] && [ "$to_rank" -ge 0 ] || continue
    [ "$from" != "$to" ] && edges+="$from $to"$'\n'
    [ "$to_rank" -gt "$from_rank" ] || continue
    grep -qxF "$from $header" <<<"$allowed" && continue
    echo "$file:$line: $from/ includes $header of a higher layer (add an interface below, move the code," \
         "or name the exception in scripts/layer-exceptions.txt and docs/architecture.md)"
    status=1
done < <(product_files | xargs -r grep -nE '^\s*#\s*include "[a-z]+/' /dev/null)

# No folder cycle: of two folders, at most one includes the other.
pairs=$(sed '/^$/d' <<<"$edges" | sort -u)
while read -r from to; do
    [ -n "$from" ] || continue
    if [[ "$from" < "$to" ]] && grep -qxF "$to $from" <<<"$pairs"; then
        echo "$from/ and $to/ include each other: one of the two directions must go through an interface"
        status=1
    fi
done <<<"$pairs"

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
