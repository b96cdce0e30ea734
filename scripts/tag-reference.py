#!/usr/bin/env python3
"""Makes docs/tags.md, the reference of every tag, constant, type and member the server registers.

The names come from the running registry: the script starts the server program in a temporary working
folder, with the build's modules in its module folder, and asks a page for the site's tag map (each tag's
registered description and declared parameters, and the constants beside them), the member tables of the
built-in types and the members of an instance of each type that docs/tags.src makes. The prose (a use
and a line of description per name, the sections and their order) is written by hand in docs/tags.src,
which this script merges, so making the file again keeps it.

    scripts/tag-reference.py [--build DIR]            # writes docs/tags.md
    scripts/tag-reference.py [--build DIR] --check    # fails, naming them, on registered names that
                                                      # docs/tags.md or docs/tags.src lacks, on prose for
                                                      # names nothing registers, and on a docs/tags.md
                                                      # that is not what the sources make

docs/tags.src, line by line ('#' starts a comment line):
    == Title                      a section; the lines of "> text" after it are its introduction
    name: use | description       a tag (its use as a page writes it; the description one line)
    name: = other                 another name of the tag `other`
    const NAME: use | description a constant of the tag map
    type NAME: use | description  a type, registered as the tag that makes its values (the built-in
                                  types' member tables are read as they are)
    type NAME (make EXPR): ...    a type whose members an instance carries: EXPR makes one, and the
                                  members it has are listed
    TYPE->member: use | descr.    a member of the type (TYPE "any" is the table every value has)
    TYPE->member: = other         another name of the member `other` of the same type
    syntax WORD: use | description  a word of the compiler (if, loop, ...), which no registry lists
"""
import argparse
import os
import re
import shutil
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "programs"))
import harness  # noqa: E402  (the program tests' scaffolding starts the server and the stand-in)

SOURCE = os.path.join(ROOT, "docs", "tags.src")
OUTPUT = os.path.join(ROOT, "docs", "tags.md")

# The built-in types whose members live in the shared tables, by the tables' keys.
TABLES = {"__null__": "any", "__string__": "string", "__array__": "array", "__map__": "map", "__pair__": "pair",
          "__integer__": "integer", "__tag__": "tag", "__dbinput__": "dbinput", "__dboutput__": "dboutput"}

LISTING = r"""[encode_set: -encodeNone][var: 't' = tags][var: 'k' = $t->keys][$k->sort]
[iterate: $k, local: 'n'][local: 'v' = $t->find(#n)][if: #v->type == 'tag']tag	[#n]	[#v->description]	[iterate: #v->paraminfo, local: 'p'][#p->paramName]:[#p->paramType]:[#p->isRequired];[/iterate]
[else]value	[#n]	[#v->type]
[/if][/iterate]
[var: 'p' = globals->find('__prototypes__')][iterate: $p->keys, local: 'k'][iterate: $p->find(#k)->keys, local: 'm']table	[#k]	[#m]
[/iterate][/iterate]
MAKERS[/encode_set]
"""

# The members of an instance of one type, or why none could be made.
INSTANCE = """[protect][local: 'x' = MAKE][iterate: #x->properties->second->keys, local: 'm']member	NAME	[#m]
[/iterate][handle_error]unmade	NAME	[error_msg]
[/handle_error][/protect]"""


class Entry:
    def __init__(self, kind, key, use, text, alias_of=None, line=0):
        self.kind, self.key, self.use, self.text, self.alias_of, self.line = kind, key, use, text, alias_of, line
        self.aliases = []
        self.make = None


class Section:
    def __init__(self, title):
        self.title, self.intro, self.entries = title, [], []


def read_source(path):
    sections, by_key, problems = [], {}, []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            if line.startswith("== "):
                sections.append(Section(line[3:].strip()))
                continue
            if not sections:
                problems.append("docs/tags.src:%d: an entry before the first section" % number)
                continue
            if line.startswith("> "):
                sections[-1].intro.append(line[2:])
                continue
            m = re.match(r"^(const |type |syntax )?([^:\s(][^:(]*?)(?:\s+\(make (.*?)\))?:\s(.*)$", line)
            if not m:
                problems.append("docs/tags.src:%d: not an entry: %r" % (number, line))
                continue
            prefix, name, make, rest = (m.group(1) or "").strip(), m.group(2).strip(), m.group(3), m.group(4).strip()
            kind = prefix or ("member" if "->" in name else "tag")
            key = (kind, name.lower())
            if key in by_key:
                problems.append("docs/tags.src:%d: %s is described twice" % (number, name))
                continue
            if rest.startswith("= "):
                other = rest[2:].strip()
                if kind == "member":
                    other = name.split("->")[0] + "->" + other
                entry = Entry(kind, name, "", "", alias_of=(kind, other.lower()), line=number)
            else:
                use, bar, text = rest.partition(" | ")
                if not bar or not text.strip():
                    problems.append("docs/tags.src:%d: %s has no description (use | description)" % (number, name))
                    continue
                entry = Entry(kind, name, use.strip(), text.strip(), line=number)
            entry.make = make
            by_key[key] = entry
            sections[-1].entries.append(entry)
    for entry in by_key.values():
        if entry.alias_of:
            target = by_key.get(entry.alias_of)
            if not target or target.alias_of:
                problems.append("docs/tags.src:%d: %s names %s, which is no entry of its own" % (
                    entry.line, entry.key, entry.alias_of[1]))
            else:
                target.aliases.append(entry)
    return sections, by_key, problems


def read_registry(build, makers):
    """{(kind, name): registered description or ""} and the problems met, from a running server."""
    program = os.path.join(build, "server", "OrvikService")
    connector = os.path.join(build, "tools", "connector", "orvik-connector")
    modules = os.path.join(build, "OrvikModules")

    def prepare(srv):
        folder = os.path.join(srv.folder, "OrvikModules")
        os.makedirs(folder, exist_ok=True)
        for name in sorted(os.listdir(modules)) if os.path.isdir(modules) else []:
            shutil.copy(os.path.join(modules, name), folder)

    page = LISTING.replace("MAKERS", "".join(INSTANCE.replace("MAKE", make).replace("NAME", name)
                                             for name, make in makers))
    found, problems = {}, []
    with harness.Server(program, connector, prefix="orvik-reference-", prepare=prepare,
                        pages={"registry.orvik": page}) as srv:
        answer = srv.answer("--path=/registry.orvik")
        body = answer.split(b"\r\n\r\n", 1)[-1].decode("utf-8", "replace").lstrip()
        if not body.startswith("tag\t"):
            raise SystemExit("the registry page failed:\n" + body + "\n" + srv.console())
        for line in body.split("\n"):
            fields = line.split("\t")
            if fields[0] == "tag" and len(fields) >= 4:
                params = [p.split(":") for p in fields[3].split(";") if p]
                found[("tag", fields[1].lower())] = (fields[1], fields[2], params)
            elif fields[0] == "value" and len(fields) >= 3:
                found[("const", fields[1].lower())] = (fields[1], fields[2], [])
            elif fields[0] == "table" and len(fields) >= 3:
                owner = TABLES.get(fields[1], fields[1])
                found[("member", (owner + "->" + fields[2]).lower())] = (owner + "->" + fields[2], "", [])
            elif fields[0] == "member" and len(fields) >= 3:
                found[("member", (fields[1] + "->" + fields[2]).lower())] = (fields[1] + "->" + fields[2], "", [])
            elif fields[0] == "unmade":
                problems.append("an instance of the type %s could not be made: %s" % (fields[1], fields[2]))
    return found, problems


def label_of(entry, registry):
    """How the file names an entry: a tag or type by its registered name, a member as ->name."""
    name = registry.get((entry.kind, entry.key.lower()), (entry.key,))[0]
    return "->" + name.split("->", 1)[1] if entry.kind == "member" else name


def cell(text):
    return text.replace("|", "\\|")


def render(sections, by_key, registry):
    out = ["# Tags, types and members", "",
           "Every tag, constant, type and member that the server registers, with the build's modules loaded "
           "(`sample`, `image`, the FileMaker connectors). This file is made by `scripts/tag-reference.py` "
           "from the running server's registry and the prose of `docs/tags.src`; edit the prose there and run "
           "the script again. `programs.tag_reference` fails when a registered name is missing here.",
           "",
           "Conventions: a use shows a call as a page writes it; `-name` is a keyword, `-name=value` a named "
           "parameter; `[tag] ... [/tag]` is a container, whose body the tag runs. Names are matched without "
           "regard to case. Unless a line says otherwise, a tag reports a failure through `[error_code]` and "
           "`[error_msg]` and, outside `[protect]`, stops the page (docs/guide.md, sections 4 and 8). The "
           "action keywords of inline actions (`-search`, `-database`, ...) are listed in docs/guide.md, "
           "section 7.", "", "## Contents", ""]
    for section in sections:
        anchor = re.sub(r"[^a-z0-9 -]", "", section.title.lower()).replace(" ", "-")
        out.append("- [%s](#%s)" % (section.title, anchor))
    for section in sections:
        out += ["", "## " + section.title, ""]
        if section.intro:
            out += [" ".join(section.intro), ""]
        rows = [e for e in section.entries if not e.alias_of]
        if not rows:
            continue
        kind = rows[0].kind
        header = {"member": "member", "type": "type", "const": "constant", "syntax": "word"}.get(kind, "tag")
        out += ["| %s | use | what it does |" % header, "|---|---|---|"]
        for e in rows:
            name, registered, params = registry.get((e.kind, e.key.lower()), (e.key, "", []))
            label = "`%s`" % label_of(e, registry)
            if e.aliases:
                label += " (also %s)" % ", ".join(
                    "`%s`" % label_of(a, registry) for a in e.aliases)
            text = e.text
            if params:
                text += " Declared parameters: %s." % ", ".join(
                    "`%s`%s%s" % (p[0], " (%s)" % p[1] if len(p) > 1 and p[1] else "",
                                  ", required" if len(p) > 2 and p[2] == "true" else "") for p in params)
            use = "`%s`" % e.use if e.use and e.use != "-" else ""
            out.append("| %s | %s | %s |" % (label, cell(use), cell(text)))
    return "\n".join(out) + "\n"


def listed(text, name):
    """Whether docs/tags.md has a row for the name: a tag, type or constant by itself, a member in the
    section of its type (whose title names "TYPE->")."""
    if "->" not in name:
        return re.search(r"^\| [^|]*`%s`" % re.escape(name), text, re.M | re.I) is not None
    owner, member = name.split("->", 1)
    for part in text.split("\n## ")[1:]:
        title = part.split("\n", 1)[0]
        if ("(%s->)" % owner).lower() in title.lower() or ("`%s->`" % owner).lower() in title.lower():
            if re.search(r"^\| [^|]*`->%s`" % re.escape(member), part, re.M | re.I):
                return True
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()

    sections, by_key, problems = read_source(SOURCE)
    makers = [(e.key, e.make) for e in by_key.values() if e.kind == "type" and e.make]
    registry, registry_problems = read_registry(os.path.abspath(args.build), makers)
    problems += registry_problems
    # A type is registered as the tag that makes it.
    for e in by_key.values():
        if e.kind == "type" and ("tag", e.key.lower()) in registry:
            registry[("type", e.key.lower())] = registry.pop(("tag", e.key.lower()))
    undescribed = sorted(registry[k][0] for k in registry if k not in by_key)
    unregistered = sorted(e.key for k, e in by_key.items() if k not in registry and e.kind != "syntax")
    if undescribed:
        problems.append("registered but not described in docs/tags.src (%d): %s" % (
            len(undescribed), ", ".join(undescribed)))
    if unregistered:
        problems.append("described in docs/tags.src but not registered (%d): %s" % (
            len(unregistered), ", ".join(unregistered)))
    made = render(sections, by_key, registry)

    if args.check:
        try:
            with open(OUTPUT, encoding="utf-8") as f:
                current = f.read()
        except OSError:
            current = ""
        missing = sorted(name for name, _, _ in registry.values() if not listed(current, name))
        if missing:
            problems.append("registered but missing from docs/tags.md (%d): %s" % (len(missing), ", ".join(missing)))
        if current != made:
            problems.append("docs/tags.md is not what scripts/tag-reference.py makes of the registry and "
                            "docs/tags.src: run it again")
        for p in problems:
            print("FAIL:", p)
        print("%d names registered; %s" % (len(registry), "all described" if not problems else "%d problem(s)" % len(
            problems)))
        sys.exit(1 if problems else 0)

    with open(OUTPUT, "w", encoding="utf-8") as f:
        f.write(made)
    for p in problems:
        print("warning:", p)
    print("wrote %s: %d names" % (os.path.relpath(OUTPUT, ROOT), len(registry)))


if __name__ == "__main__":
    main()
