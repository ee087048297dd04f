#!/usr/bin/env python3
"""Print the names of the functions and variables that C headers declare,
one a line, sorted: what a shared library built from them must export.

Comments, preprocessor lines, attributes and the bodies of structures and
enumerations are dropped; each remaining declaration that is not a typedef
names a function (the identifier before its parameter list) or, with
"extern", a variable. Functions defined in a header (static inline) are
left out."""
import re
import sys


def declarations(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r"\\\n", " ", text)
    text = re.sub(r"^\s*#[^\n]*", " ", text, flags=re.M)
    text = re.sub(r"\bVV_(BEGIN|END)_DECL\b", ";", text)
    text = re.sub(r"__attribute__\s*\(\((?:[^()]|\([^()]*\))*\)\)", " ", text)
    text = re.sub(r"\bVV_[A-Z_]+\s*\([^()]*\)", " ", text)
    text = re.sub(r"\bVV_EXPORT\b", " ", text)
    # Innermost braces first; a function body ends its statement.
    previous = None
    while previous != text:
        previous = text
        text = re.sub(r"(\)\s*)?\{[^{}]*\}", lambda m: "@;" if m.group(1) else " ", text)
    return [s.strip() for s in text.split(";") if s.strip()]


def declared_name(statement):
    # Type names, and functions defined in the header (nothing to export).
    if re.match(r"(typedef|static)\b", statement) or statement.endswith("@"):
        return None
    call = re.search(r"\b([A-Za-z_]\w*)\s*\(", statement)
    if call and not re.search(r"\(\s*\*\s*$", statement[: call.start()]):
        return call.group(1)
    if re.match(r"extern\b", statement):
        variable = re.search(r"([A-Za-z_]\w*)\s*(\[[^\]]*\]\s*)*$", statement)
        return variable.group(1) if variable else None
    return None


def main(paths):
    names = set()
    for path in paths:
        with open(path, encoding="utf-8") as header:
            for statement in declarations(header.read()):
                name = declared_name(statement)
                if name:
                    names.add(name)
    for name in sorted(names):
        print(name)


if __name__ == "__main__":
    main(sys.argv[1:])
