<table>
<?php for ($i = 1; $i <= 50; $i++) { ?><tr class="<?= $i % 2 == 0 ? 'even' : 'odd' ?>"><td><?= $i ?></td><td><?= $i * $i ?></td></tr>
<?php } ?></table>
