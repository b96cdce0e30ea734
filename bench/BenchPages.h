// Page text for the compile benchmarks: the same table page in our markup, in PHP and in Lua.
#pragma once

#include <string>

namespace orvik::bench {

enum class PageLanguage { kOrvik, kPhp, kLua };

// One table of 50 rows, each with output expressions, a computed cell and a conditional. Rows are
// numbered across the whole text (`firstRow` onwards), so long texts hold many distinct constants
// that differ in a few digits, as generated pages do.
inline std::string TablePage(PageLanguage lang, long firstRow) {
    std::string out;
    switch (lang) {
        case PageLanguage::kOrvik:
            out +=
                "<table class=\"listing\">\n<tr><th>Row</th><th>Name</th><th>Price</th><th>Stock</th></tr>\n";
            break;
        case PageLanguage::kPhp:
            out +=
                "<table class=\"listing\">\n<tr><th>Row</th><th>Name</th><th>Price</th><th>Stock</th></tr>\n";
            break;
        case PageLanguage::kLua:
            out +=
                "o[#o+1]='<table "
                "class=\"listing\">\\n<tr><th>Row</th><th>Name</th><th>Price</th><th>Stock</th></tr>\\n'\n";
            break;
    }
    for (long r = firstRow; r < firstRow + 50; ++r) {
        std::string const n = std::to_string(r);
        std::string const k = std::to_string(r % 7);
        switch (lang) {
            case PageLanguage::kOrvik:
                out += "<tr class=\"row-" + n + "\"><td>Row number " + n + "</td><td>[$name_" + k +
                       "]</td><td>[$price * " + n + " + 1.5]</td><td>[if: $stock > " + n +
                       "]in stock[else]sold out[/if]</td></tr>\n";
                break;
            case PageLanguage::kPhp:
                out += "<tr class=\"row-" + n + "\"><td>Row number " + n + "</td><td><?= $name_" + k +
                       " ?></td><td><?= $price * " + n + " + 1.5 ?></td><td><?php if ($stock > " + n +
                       "): ?>in stock<?php else: ?>sold out<?php endif; ?></td></tr>\n";
                break;
            case PageLanguage::kLua:
                out += "o[#o+1]='<tr class=\"row-" + n + "\"><td>Row number " + n +
                       "</td><td>' o[#o+1]=name_" + k + " o[#o+1]='</td><td>' o[#o+1]=price * " + n +
                       " + 1.5 o[#o+1]='</td><td>' if stock > " + n +
                       " then o[#o+1]='in stock' else o[#o+1]='sold out' end o[#o+1]='</td></tr>\\n'\n";
                break;
        }
    }
    out += lang == PageLanguage::kLua ? "o[#o+1]='</table>\\n'\n" : "</table>\n";
    return out;
}

// Table pages one after the other until the text reaches `bytes`.
inline std::string PageOfSize(PageLanguage lang, std::size_t bytes) {
    std::string out;
    long row = 1;
    while (out.size() < bytes) {
        out += TablePage(lang, row);
        row += 50;
    }
    return out;
}

}  // namespace orvik::bench
