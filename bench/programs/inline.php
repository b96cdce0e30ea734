<?php
// The same rows as inline.orvik: one SELECT of the 1,000-row table, every column of every row
// HTML-escaped. page() answers the page text.
function page() {
    global $m;
    ob_start();
    $res = $m->query("SELECT * FROM bench ORDER BY id");
    while ($row = $res->fetch_assoc()) {
        echo htmlspecialchars($row['id']), ' ', htmlspecialchars($row['name']), ' ', htmlspecialchars($row['amount']),
            ' ', htmlspecialchars($row['born']), "\n";
    }
    $res->free();
    return ob_get_clean();
}
