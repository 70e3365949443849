#!/usr/bin/env python3
"""Lists the functions defined under src/ whose name appears nowhere else in src/.

A name counts as reached when src/ mentions it anywhere other than in a declaration or a
definition of a function of that name: a call, a member call, a pointer or reference to it, a
template argument. Tests and benchmarks are not read, so a function only they call is listed.
Constructors, destructors, operators and `main` are left out.

    scripts/unreached-functions.py [src-dir]     (default: the checkout's src/)

Prints one line per function, "path:line: name", sorted by path, followed by "(tests)" or
"(bench)" when the tests or the benchmarks beside src/ mention the name (they still do not count
as callers); exits 0 either way.

This reads the text, not the compiler's view: two functions of one name count as one name, and
a name the preprocessor pastes together is not seen. Every hit is a lead to check by hand.
"""

import os
import re
import sys

EXTENSIONS = (".cpp", ".hpp", ".h", ".cc", ".inc", ".ipp")

# Words that may stand before a call but never as the last word of a return type.
NOT_A_TYPE = {
    "return", "co_return", "co_await", "co_yield", "else", "case", "throw", "new", "delete",
    "sizeof", "alignof", "decltype", "typeid", "and", "or", "not", "goto", "do", "explicit",
    "operator", "if", "while", "for", "switch", "catch", "static_assert", "noexcept",
    "requires", "using", "typedef", "template", "typename", "co_yield",
}
# Words that never name a function being declared.
KEYWORDS = {
    "if", "while", "for", "switch", "catch", "return", "sizeof", "alignof", "decltype",
    "static_assert", "noexcept", "requires", "operator", "typeid", "alignas", "co_await",
    "co_return", "co_yield", "throw", "new", "delete", "defined", "__attribute__", "asm",
    "static_cast", "dynamic_cast", "reinterpret_cast", "const_cast", "main",
}
QUALIFIERS = {"const", "noexcept", "override", "final", "mutable", "volatile", "try"}

TOKEN = re.compile(
    r"""
    (?P<ws>\s+)
  | (?P<lc>//[^\n]*)
  | (?P<bc>/\*.*?\*/)
  | (?P<raw>R"(?P<delim>[^(\s"]{0,16})\(.*?\)(?P=delim)")
  | (?P<str>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<chr>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  | (?P<pp>^[ \t]*\#[ \t]*(?:include|pragma|if|ifdef|ifndef|elif|else|endif|error|line)\b[^\n]*)
  | (?P<id>[A-Za-z_]\w*)
  | (?P<num>\d[\w.']*)
  | (?P<op>::|->|&&|\|\||<<=|>>=|[-+*/%&|^!=<>]=?|[(){}\[\];,.?:~\#\\@$`])
    """,
    re.VERBOSE | re.DOTALL | re.MULTILINE,
)


def tokens_of(text):
    """(kind, value, line) of every token that matters; comments and strings become nothing."""
    out = []
    line = 1
    pos = 0
    for m in TOKEN.finditer(text):
        if m.start() != pos:
            # An unexpected byte: skip it.
            line += text.count("\n", pos, m.start())
        kind = m.lastgroup if m.lastgroup != "delim" else "raw"
        value = m.group()
        if kind == "id":
            out.append(("id", value, line))
        elif kind == "op":
            out.append(("op", value, line))
        elif kind in ("str", "raw", "chr", "num"):
            out.append(("lit", "", line))
        line += value.count("\n")
        pos = m.end()
    return out


def matching_paren(toks, i):
    depth = 0
    for j in range(i, len(toks)):
        if toks[j][1] == "(" and toks[j][0] == "op":
            depth += 1
        elif toks[j][1] == ")" and toks[j][0] == "op":
            depth -= 1
            if depth == 0:
                return j
    return None


def after_parameters(toks, j):
    """What follows a parameter list ending at j: "{" (a body), ";" or "=" (a declaration),
    or None (the name was called)."""
    k = j + 1
    n = len(toks)
    while k < n:
        kind, v, _ = toks[k]
        if kind == "id" and v in QUALIFIERS:
            if v == "noexcept" and k + 1 < n and toks[k + 1][1] == "(":
                end = matching_paren(toks, k + 1)
                if end is None:
                    return None
                k = end + 1
                continue
            k += 1
            continue
        if kind == "op" and v in ("&", "&&"):
            k += 1
            continue
        if kind == "op" and v == "->":
            # A trailing return type runs to the body or the end of the declaration.
            while k < n and toks[k][1] not in ("{", ";"):
                k += 1
            return toks[k][1] if k < n else None
        if kind == "op" and v == "[" and k + 1 < n and toks[k + 1][1] == "[":
            # [[attribute]] after the parameters.
            while k < n and not (toks[k][1] == "]" and k + 1 < n and toks[k + 1][1] == "]"):
                k += 1
            k += 2
            continue
        if kind == "op" and v in ("{", ";", "="):
            return v
        if kind == "id" and v == "requires":
            while k < n and toks[k][1] not in ("{", ";"):
                k += 1
            return toks[k][1] if k < n else None
        return None
    return None


# Tokens that only an expression holds, never the return type of a declaration.
EXPRESSION_MARKS = {"=", "?", "!", "||", "&&", "+", "-", "/", "%", "<<", ">>", "==", "!=", "<=",
                    ">=", "+=", "-=", "|=", "&=", "^", "|"}


def in_expression(toks, k):
    """Whether the statement around token k, from its start up to k, is an expression."""
    j = k - 1
    while j >= 0:
        kind, v, _ = toks[j]
        if kind == "op" and v in (";", "{", "}"):
            return False
        if kind == "op" and v in EXPRESSION_MARKS:
            return True
        if kind == "id" and v in NOT_A_TYPE:
            return True
        j -= 1
    return False


def stands_as_declared_name(toks, i):
    """Whether the name at i is the name of a function being declared or defined: a type-like
    word before it (possibly qualified: `ns::Type::name`) and a parameter list after it that
    ends a declaration or opens a body. Returns "{", ";"/"=" or None."""
    if i + 1 >= len(toks) or toks[i + 1][1] != "(":
        return None
    # Step back over a qualification `A::B::name`.
    k = i - 1
    while k >= 1 and toks[k][1] == "::" and toks[k - 1][0] == "id":
        k -= 2
    if k >= 0 and toks[k][1] == "::":
        # `::name(` after something that is not a word: a qualified call such as `::stat(`.
        return None
    if k < 0:
        return None
    kind, v, _ = toks[k]
    if kind == "id":
        if v in NOT_A_TYPE:
            return None
    elif v in (">", "*", "&"):
        # A return type ending in a template, a pointer or a reference; the same tokens in an
        # expression (`a && f(x)`, `n * f(x)`, `return a > f(x)`) are told apart by what else
        # the statement holds.
        if k == 0 or in_expression(toks, k):
            return None
    else:
        return None
    end = matching_paren(toks, i + 1)
    if end is None:
        return None
    return after_parameters(toks, end)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "src")
    uses = {}
    definitions = []  # (path, line, name)
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for fn in sorted(filenames):
            if not fn.endswith(EXTENSIONS):
                continue
            path = os.path.join(dirpath, fn)
            with open(path, encoding="utf-8", errors="replace") as f:
                toks = tokens_of(f.read())
            rel = os.path.relpath(path, os.path.dirname(src))
            for i, (kind, v, line) in enumerate(toks):
                if kind != "id":
                    continue
                declared = stands_as_declared_name(toks, i) if v not in KEYWORDS else None
                if declared is None:
                    uses[v] = uses.get(v, 0) + 1
                    continue
                if declared != "{":
                    continue
                # A constructor `Type::Type(` or an in-class constructor is not a function here.
                if i >= 2 and toks[i - 1][1] == "::" and toks[i - 2][1] == v:
                    continue
                if i >= 1 and toks[i - 1][1] == "~":
                    continue
                definitions.append((rel, line, v))
    outside = {}
    for d in ("tests", "bench"):
        words = set()
        top = os.path.join(os.path.dirname(src), d)
        for dirpath, _, filenames in os.walk(top):
            for fn in filenames:
                if fn.endswith(EXTENSIONS):
                    with open(os.path.join(dirpath, fn), encoding="utf-8", errors="replace") as f:
                        words.update(re.findall(r"[A-Za-z_]\w*", f.read()))
        outside[d] = words
    seen = set()
    for rel, line, name in sorted(definitions):
        if name in KEYWORDS or uses.get(name, 0) > 0 or (rel, name) in seen:
            continue
        seen.add((rel, name))
        notes = "".join(f" ({d})" for d in ("tests", "bench") if name in outside[d])
        print(f"{rel}:{line}: {name}{notes}")


if __name__ == "__main__":
    main()
