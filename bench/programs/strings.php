<?php
$words = [];
for ($i = 1; $i <= 100; $i++) {
    $words[] = 'Word' . (($i * 37) % 100);
}
$text = 'alpha,Beta,gamma,delta,EPSILON,zeta,eta,theta,iota,kappa';
$n = 0;
for ($r = 1; $r <= 100000; $r++) {
    $s = $text;
    $n = $n + stripos($s, 'GAMMA') + 1;
    $parts = explode(',', $s);
    $s = str_ireplace('a', 'A', $s);
    $j = implode('-', $parts);
    if ($r % 2 == 1) {
        sort($words, SORT_STRING | SORT_FLAG_CASE);
    } else {
        rsort($words, SORT_STRING | SORT_FLAG_CASE);
    }
    $n = $n + strlen($j) + strlen($s) + strlen($words[0]);
}
echo $n;
