<?php
$sum = 0;
for ($i = 1; $i <= 1000000; $i++) {
    $a = [$i, 2];
    $m = ['k' => $i];
    $sum = $sum + $a[0] + count($m);
}
echo $sum;
