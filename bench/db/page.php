<?php
$m = new mysqli('localhost', 'bench', '', 'orvik_bench', 0, '@SOCKET@');
$res = $m->query('SELECT * FROM people ORDER BY id');
?><table>
<?php while ($row = $res->fetch_assoc()) { ?><tr><td><?= htmlspecialchars($row['id']) ?></td><td><?= htmlspecialchars($row['name']) ?></td><td><?= htmlspecialchars($row['email']) ?></td><td><?= htmlspecialchars($row['city']) ?></td><td><?= date('m/d/Y H:i', strtotime($row['created'])) ?></td></tr>
<?php } $res->free(); $m->close(); ?></table>
