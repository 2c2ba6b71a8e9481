#!/usr/bin/env python3
"""Lists file-local helpers that a batched (unity) build could call in place
of another source's.

Two sources of one library or test folder that both define a file-local
name (anonymous namespace, `static`, namespace-scope constant) are safe in
one batch only if the definitions are the same declaration in the same
namespace: that is a redefinition, which the compiler reports. A name shared
with other parameters, or from another namespace, compiles and may be chosen
by overload resolution instead. Each such group must have at most one source
outside cmake/UnitySkip.cmake; the others are printed and the exit status is 1.

    scripts/unity-clashes.py [ROOT]
"""
import collections
import os
import re
import sys

# Folders of sources that are not batched (tools, fuzzers, support code).
UNBATCHED = {'fuzz', 'tools', 'peers', 'fixtures', 'support'}
KEYWORDS = set('if for while switch return sizeof alignof decltype static_assert operator new delete '
               'throw catch noexcept requires explicit TEST TEST_F TEST_P'.split())


def strip_comments_and_strings(text):
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            i = n if j < 0 else j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            i = n if j < 0 else j + 2
            out.append(' ')
        elif c == 'R' and text.startswith('"', i + 1) and not (i and (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(]*)\(', text[i:i + 40])
            end = ')' + (m.group(1) if m else '') + '"'
            j = text.find(end, i + 2)
            i = n if j < 0 else j + len(end)
            out.append('""')
        elif c == '"' or (c == "'" and not (i and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def declared_name(head, has_body):
    """The name a namespace-scope declaration head declares, and its kind.
    Without a body, `T name(...)` is a variable (file-local prototypes are rare)."""
    s = head
    if s.startswith('template'):
        depth = 0
        for k, ch in enumerate(s):
            if ch == '<':
                depth += 1
            elif ch == '>':
                depth -= 1
                if depth == 0:
                    s = s[k + 1:].strip()
                    break
    m = re.match(r'(?:(?:inline|constexpr|static)\s+)*(?:class|struct|union|enum(?:\s+class)?)\s+'
                 r'(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)', s)
    if m:
        return m.group(1), 'type'
    m = re.match(r'using\s+([A-Za-z_]\w*)\s*=', s)
    if m:
        return m.group(1), 'type'
    if re.match(r'(using|friend|namespace)\b', s) or 'operator' in s.split('(')[0]:
        return None, None
    depth = 0
    for k, ch in enumerate(s):
        if ch == '<':
            depth += 1
        elif ch == '>':
            depth = max(0, depth - 1)
        elif depth == 0 and ch in '={;[(':
            m = re.search(r'([A-Za-z_]\w*)\s*$', s[:k])
            if not m or m.group(1) in KEYWORDS or s[:m.start()].endswith('::'):
                return None, None
            return m.group(1), 'function' if ch == '(' and has_body else 'variable'
    return None, None


def file_local_names(path):
    """(name, kind, namespace, declaration) for each file-local declaration."""
    text = strip_comments_and_strings(open(path, errors='replace').read())
    text = re.sub(r'^\s*#.*$', '', text, flags=re.M)
    found = []
    stack = []  # '' for an anonymous namespace, the name for a named one, None for other braces

    def record(head, has_body):
        h = ' '.join(head.split())
        if not h or h.startswith(('extern', 'using namespace')):
            return
        anonymous = '' in stack
        internal = re.match(r'(?:template\s*<[^>]*>\s*)?(?:\[\[[^\]]*\]\]\s*)?(?:inline\s+)?static\b', h) or \
            (re.match(r'(?:static\s+)?(?:constexpr|const)\b', h) and '(' not in h.split('=')[0])
        if anonymous or internal:
            name, kind = declared_name(h, has_body)
            if name:
                found.append((name, kind, '::'.join(k for k in stack if k), h.split('{')[0][:140]))

    i, start, n = 0, 0, len(text)
    while i < n:
        c = text[i]
        at_namespace_scope = None not in stack
        if c == '{' and at_namespace_scope:
            head = text[start:i]
            m = re.search(r'\bnamespace\s*([\w:]*)\s*$', head)
            if m or re.search(r'\bextern\s*""\s*$', head):
                stack.append(m.group(1) if m else 'extern "C"')
                start = i = i + 1
                continue
            record(head, True)
            depth, i = 1, i + 1
            while i < n and depth:
                depth += {'{': 1, '}': -1}.get(text[i], 0)
                i += 1
            m = re.match(r'\s*;', text[i:i + 200])
            if m:
                i += m.end()
            start = i
            continue
        if c == '{':
            stack.append(None)
        elif c == '}':
            if stack:
                stack.pop()
            start = i + 1
        elif c == ';' and at_namespace_scope:
            record(text[start:i], False)
            start = i + 1
        i += 1
    return found


def targets(root):
    found = collections.defaultdict(list)
    for top in ('src', 'tests'):
        for folder in sorted(os.listdir(os.path.join(root, top))):
            path = os.path.join(root, top, folder)
            if folder in UNBATCHED or not os.path.isdir(path):
                continue
            for dirpath, _, files in os.walk(path):
                found[top + '/' + folder] += [os.path.relpath(os.path.join(dirpath, f), root)
                                              for f in files if f.endswith('.cpp')]
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    skip_text = open(os.path.join(root, 'cmake/UnitySkip.cmake')).read()
    skipped = set(re.findall(r'^\s+((?:src|tests)/\S+\.cpp)', skip_text, re.M))
    clashes = 0
    for target, files in sorted(targets(root).items()):
        by_name = collections.defaultdict(list)
        for source in sorted(f for f in files if f not in skipped):
            for name, kind, namespace, declaration in file_local_names(os.path.join(root, source)):
                by_name[name].append((source, kind, namespace, declaration))
        for name, uses in sorted(by_name.items()):
            sources = sorted({u[0] for u in uses})
            if len(sources) < 2:
                continue
            namespaces = {u[2] for u in uses}
            declarations = {u[3] for u in uses if u[1] == 'function'}
            if len(namespaces) > 1 or len(declarations) > 1:
                clashes += 1
                print(f'{target}: "{name}" in {len(sources)} batched sources; list all but one in cmake/UnitySkip.cmake')
                for source, kind, namespace, declaration in uses:
                    print(f'    {source}: {namespace + "::" if namespace else ""}{declaration}')
    return 1 if clashes else 0


if __name__ == '__main__':
    sys.exit(main())
