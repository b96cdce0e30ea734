/*
 * Compiles a list of short page texts, many with syntax errors, and prints the result, error text,
 * code listing and constants of each to standard output. It checks nothing, so a changed answer
 * does not fail it.
 */
#include <gtest/gtest.h>
#include <iostream>
#include "compiler/support/Compile.h"
namespace orvik::test {
TEST(Scratch, Print) {
  for (const char* t : {"[a", "x\n[foo: 'a' -b]\n[, x]", "<?orvikscript $x = 1 // c\n?>", "[ 1 'a' ]", "[$]", "[1 +]", "[()]", "[foo(1]", "[{a]", "[a // x", "[foo: a = ]", "[foo: -encodeurl 1]", "[foo: =1]", "<ODML '$x // c'>", "[$x = tag: 1 +2]", "[)]", "[a,b]", "\xEF\xBB\xBF[\"\xC3\xA9\"]", "[\"\xC3\xA9\"]", "\xEF\xBB\xBF", "['a\\tb\\\n  c\\\\ d']","[$x->detachreference]","[$x->insert: 1]", "[foo: 'x'] [bar]", "[0x1F; 007; TRUE; -1]"}) {
    Compiled c = Compile(t, 1);
    std::cout << "=== " << t << " -> " << c.result << " [" << c.errors << "]\n" << c.listing;
    for (auto& d : c.constants) std::cout << "  c " << d;
    std::cout << "\n";
  }
}
}
