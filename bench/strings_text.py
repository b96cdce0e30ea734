# Writes the benchmark's deterministic 1 MB text: words in mixed case, numbers, mail- and date-like
# tokens and some non-ASCII words, from a fixed linear congruential sequence.
import sys

words = ["lorem", "Ipsum", "dolor", "SIT", "amet", "consectetur", "adipiscing", "Elit", "sed", "do",
         "eiusmod", "tempor", "incididunt", "ut", "labore", "et", "dolore", "magna", "aliqua", "café",
         "naïve", "Größe", "über", "LOREM", "ipsum"]
state = 12345


def rand(n):
    global state
    state = (state * 1103515245 + 12345) % 2147483648
    return (state >> 8) % n


out = []
size = 0
while size < 1_000_000:
    k = rand(20)
    if k == 0:
        token = "%s%d@%s.com" % (words[rand(19)].lower(), rand(100), words[rand(19)].lower())
    elif k == 1:
        token = "%04d-%02d-%02d" % (1990 + rand(35), 1 + rand(12), 1 + rand(28))
    elif k == 2:
        token = str(rand(100000))
    else:
        token = words[rand(len(words))]
    out.append(token)
    size += len(token.encode()) + 1
sys.stdout.write(" ".join(out) + "\n")
