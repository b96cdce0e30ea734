<?php
// The string page's work in PHP over the same text, each part timed on its own: (a) replace a word
// ignoring case, (b) a regular-expression replace with groups, (c) every match of a pattern,
// (d) 100,000 windows cut, searched and split, (e) byte search, replace without case and split.
$t = file_get_contents($argv[1]);
function ms($start) { return intdiv(hrtime(true) - $start, 1000000); }

$s = hrtime(true);
$r = str_ireplace('lorem', 'LOREM', $t);
$a = ms($s);

$s = hrtime(true);
$r2 = preg_replace('/(\w+)@(\w+)\.com/u', '$2 at $1', $t);
$b = ms($s);

$s = hrtime(true);
$n = preg_match_all('/\d{4}-\d{2}-\d{2}/u', $t, $m);
$c = ms($s);

$s = hrtime(true);
$found = 0;
$fields = '';
for ($i = 1; $i <= 100000; $i++) {
    $p = ($i * 7919) % 999000 + 1;
    $w = substr($t, $p - 1, 41);
    $at = stripos(substr($t, $p - 1, 200), 'ipsum');
    if ($at !== false) $found++;
    $parts = explode(' ', $w);
    $fields = $parts[2] ?? '';
}
$d = ms($s);

$s = hrtime(true);
$missing = strpos($t, 'zzzz');
$e1 = str_ireplace('lorem', 'LOREM', $t);
$pieces = count(explode(' ', $t));
$e = ms($s);

echo "a=$a b=$b c=$c d=$d e=$e check=" . strlen($r) . "," . strlen($r2) . ",$n,$found,$pieces\n";
