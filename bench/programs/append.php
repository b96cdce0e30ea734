<?php
$s = "";
for ($i = 1; $i <= 1000000; $i++) { $s .= "a"; }
echo strlen($s);
