<?php
// The page's work: 100 times load the PNG, scale it to 200x200 and take its PNG bytes.
function page($file) {
    $bytes = 0;
    for ($n = 0; $n < 100; $n++) {
        $i = new Imagick($file);
        $i->scaleImage(200, 200);
        $bytes += strlen($i->getImageBlob());
        $i->clear();
    }
    return $bytes;
}
