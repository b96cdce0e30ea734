<?php
$x = 0;
for ($i = 1; $i <= 30000000; $i++) { $x += 1; }
echo $x;
