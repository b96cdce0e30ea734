<?php
// One run of the page: the rows from an array, a loop and a conditional per row.
function page() {
    $rows = [];
    for ($i = 1; $i <= 50; $i++) { $rows[] = $i; }
    $out = "<table>\n";
    foreach ($rows as $r) {
        $out .= '<tr class="' . ($r % 2 == 0 ? 'even' : 'odd') . '"><td>' . $r . '</td><td>' . ($r * $r) . "</td></tr>\n";
    }
    return $out . "</table>\n";
}
