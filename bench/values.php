<?php
// The rows of bench/values in PHP: php values.php ROW COUNT [REPEATS] [PAGEFILE]; prints "ROW ns_per_op"
// (compile: MB/s) for the best of REPEATS runs.
function run_row($row, $n, $src) {
    if ($row === 'int') {
        $x = 0;
        for ($i = 0; $i < $n; $i++) { $x += 1; }
    } elseif ($row === 'append') {
        $s = '';
        for ($i = 0; $i < $n; $i++) { if ($i % 10000 == 0) $s = ''; $s .= 'x'; }
    } elseif ($row === 'map') {
        $m = [];
        for ($i = 0; $i < $n; $i++) { $m["k$i"] = $i; }
        $t = 0;
        for ($i = 0; $i < $n; $i++) { $t += $m["k$i"]; }
    } elseif ($row === 'compile') {
        static $serial = 0;
        // A function that is declared and never called: its body is compiled, nothing runs.
        for ($i = 0; $i < $n; $i++) { $serial++; eval("function bench_page_$serial() { ?>" . $src . "<?php }"); }
    }
}
$row = $argv[1];
$n = (int)$argv[2];
$repeats = isset($argv[3]) ? (int)$argv[3] : 1;
$src = isset($argv[4]) ? file_get_contents($argv[4]) : '';
$best = PHP_INT_MAX;
for ($r = 0; $r < $repeats; $r++) {
    $t0 = hrtime(true);
    run_row($row, $n, $src);
    $ns = hrtime(true) - $t0;
    if ($ns < $best) $best = $ns;
}
if ($row === 'compile') printf("%s %.2f\n", $row, $n * strlen($src) / ($best / 1e9) / 1e6);
else printf("%s %.1f\n", $row, $best / $n);
