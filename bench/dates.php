<?php
// The date page's work in PHP: parse each text (date_parse, or date_parse_from_format for the given
// format), make the local timestamp (mktime) and format it (date()).
$texts = ['12/25/2005 10:30:00 PM', '12/25/2005 22:30:00', '2005-12-25 22:30:00',
          'Sun, 25 Dec 2005 22:30:00 +0100', '25 Dec 2005 22:30:00 -0500', 'Sun Dec 25 22:30:00 EST 2005',
          '20051225T22:30:00+0100', '20051225223000'];
$start = hrtime(true);
$count = 0;
$last = '';
for ($i = 1; $i <= 1000000; $i++) {
    $k = $i % 9;
    $p = $k == 8 ? date_parse_from_format('d.m.Y H:i', '25.12.2005 22:30') : date_parse($texts[$k]);
    $t = mktime($p['hour'], $p['minute'], $p['second'], $p['month'], $p['day'], $p['year']);
    $last = date('Y-m-d H:i:s', $t);
    $count++;
}
$ms = intdiv(hrtime(true) - $start, 1000000);
echo "ms=$ms count=$count last=$last\n";
