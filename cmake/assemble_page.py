#!/usr/bin/env python3
"""Assembles the editor page from its sources into the one index.html the
plug-in embeds.

    assemble_page.py <source folder> <output file>

The source folder holds page.html (the document with its markup), in which
two lines name the rest:

    <!-- assemble: style style.css -->     becomes <style> ... </style>
    <!-- assemble: script main.mjs -->     becomes <script> ... </script>

The script line names the start-up module. Modules are ES modules (*.mjs)
that import from one another by relative path; they become one classic
script, each module's body inside a function of its own that returns its
exports, placed after the modules it imports. So the page runs in every
web view as one inline script, while each source file can also be imported
as a module (the page tests import the pure ones directly).

The module syntax understood is deliberately small, and anything else is an
error rather than a guess:
    import { a, b as c } from './x.mjs';      (may span lines)
    import * as x from './x.mjs';
    export function f(...) / export async function f(...)
    export const NAME = ...                   (one name per declaration)
    export class Name
A module shares constants and functions only: `export let` and `export var`
are refused, since a module's own state is reached through its functions.

The output depends on the sources' bytes alone: same sources, same page.
"""

import os
import re
import sys

MODULE_PREFIX = 'module_'
SLOT = re.compile(r'^[ \t]*<!-- assemble: (style|script) ([A-Za-z0-9_.-]+) -->[ \t]*$', re.M)
IMPORT = re.compile(r'^import\s+(\{[^}]*\}|\*\s+as\s+[A-Za-z_$][\w$]*)\s+from\s+([\'"])\./([A-Za-z0-9_.-]+\.mjs)\2\s*;[ \t]*\n?', re.M)
EXPORT_DECL = re.compile(r'^export\s+(async\s+function\*?|function\*?|const|class)\s+([A-Za-z_$][\w$]*)', re.M)
ANY_EXPORT = re.compile(r'^\s*export\b', re.M)
ANY_IMPORT = re.compile(r'^\s*import\b', re.M)
IDENT = re.compile(r'^[A-Za-z_$][\w$]*$')


class AssemblyError(Exception):
    pass


def read_text(path):
    with open(path, 'rb') as f:
        data = f.read()
    try:
        text = data.decode('utf-8')
    except UnicodeDecodeError as err:
        raise AssemblyError(f'{path}: not UTF-8 ({err})')
    return text.replace('\r\n', '\n')


def module_name(file_name):
    base = file_name[:-len('.mjs')]
    if not re.fullmatch(r'[a-z][a-z0-9_]*', base):
        raise AssemblyError(f'{file_name}: module file names are lower case letters, digits and _')
    return MODULE_PREFIX + base


def parse_import_names(clause, where):
    """The bindings of one import clause: [(exported name, local name)], or a namespace name."""
    clause = clause.strip()
    if clause.startswith('*'):
        return None, clause.split()[-1]
    names = []
    for part in clause[1:-1].split(','):
        part = part.strip()
        if not part:
            continue
        pieces = part.split()
        if len(pieces) == 1 and IDENT.match(pieces[0]):
            names.append((pieces[0], pieces[0]))
        elif len(pieces) == 3 and pieces[1] == 'as' and IDENT.match(pieces[0]) and IDENT.match(pieces[2]):
            names.append((pieces[0], pieces[2]))
        else:
            raise AssemblyError(f'{where}: cannot read the import "{part}"')
    return names, None


class Module:
    def __init__(self, folder, file_name):
        self.file_name = file_name
        self.name = module_name(file_name)
        self.path = os.path.join(folder, file_name)
        source = read_text(self.path)
        if re.search(r'\b' + MODULE_PREFIX + r'[a-z]', source):
            raise AssemblyError(f'{file_name}: names starting with "{MODULE_PREFIX}" are kept for the assembled modules')

        self.imports = []  # (file name, [(exported, local)] or None, namespace or None)
        def take_import(m):
            names, namespace = parse_import_names(m.group(1), file_name)
            self.imports.append((m.group(3), names, namespace))
            return ''
        body = IMPORT.sub(take_import, source)
        if ANY_IMPORT.search(body):
            line = body[ANY_IMPORT.search(body).start():].strip().splitlines()[0]
            raise AssemblyError(f'{file_name}: an import this assembler does not read: "{line}"')

        self.exports = []
        def take_export(m):
            self.exports.append(m.group(2))
            return m.group(1) + ' ' + m.group(2)
        body = EXPORT_DECL.sub(take_export, body)
        if ANY_EXPORT.search(body):
            line = body[ANY_EXPORT.search(body).start():].strip().splitlines()[0]
            raise AssemblyError(f'{file_name}: an export this assembler does not read '
                                f'(only functions, classes and single constants are shared): "{line}"')
        if len(set(self.exports)) != len(self.exports):
            raise AssemblyError(f'{file_name}: a name is exported twice')
        self.body = body


def load_modules(folder, entry):
    """The modules reachable from the entry, each after the modules it imports."""
    ordered = []
    state = {}  # file name -> 'visiting' | 'done'
    modules = {}

    def visit(file_name, chain):
        if state.get(file_name) == 'done':
            return
        if state.get(file_name) == 'visiting':
            cycle = chain[chain.index(file_name):] + [file_name]
            raise AssemblyError('modules import one another in a circle: ' + ' -> '.join(cycle))
        if not os.path.isfile(os.path.join(folder, file_name)):
            where = chain[-1] if chain else 'page.html'
            raise AssemblyError(f'{where}: no module {file_name}')
        state[file_name] = 'visiting'
        module = Module(folder, file_name)
        modules[file_name] = module
        for dependency, _, _ in module.imports:
            visit(dependency, chain + [file_name])
        state[file_name] = 'done'
        ordered.append(module)

    visit(entry, [])
    for module in ordered:
        for dependency, names, _ in module.imports:
            if names is None:
                continue
            for exported, _ in names:
                if exported not in modules[dependency].exports:
                    raise AssemblyError(f'{module.file_name}: {dependency} exports no {exported}')
    unused = sorted(f for f in os.listdir(folder) if f.endswith('.mjs') and f not in modules)
    if unused:
        raise AssemblyError('modules that the page never imports: ' + ', '.join(unused))
    return ordered, modules


def assemble_script(folder, entry):
    ordered, modules = load_modules(folder, entry)
    out = ["'use strict';", '(() => {']
    for module in ordered:
        out.append(f'// ---- {module.file_name}')
        out.append(f'const {module.name} = (() => {{')
        for dependency, names, namespace in module.imports:
            source = modules[dependency].name
            if names is None:
                out.append(f'const {namespace} = {source};')
            else:
                bindings = ', '.join(e if e == l else f'{e}: {l}' for e, l in names)
                out.append(f'const {{ {bindings} }} = {source};')
        body = module.body.strip('\n')
        if body:
            out.append(body)
        out.append('return Object.freeze({ ' + ', '.join(module.exports) + ' });' if module.exports
                   else 'return Object.freeze({});')
        out.append('})();')
    out.append('})();')
    text = '\n'.join(out) + '\n'
    # Inside a script element these texts end the script early, or make the
    # browser look for a second end tag.
    for hazard in ('</script', '<!--'):
        if hazard in text.lower():
            raise AssemblyError(f'a module holds the text "{hazard}", which a page\'s script cannot carry')
    return text


def assemble(folder):
    page = read_text(os.path.join(folder, 'page.html'))
    kinds = [m.group(1) for m in SLOT.finditer(page)]
    if sorted(kinds) != ['script', 'style']:
        raise AssemblyError('page.html: expected one style line and one script line, found '
                            + (', '.join(kinds) or 'none'))

    def fill(m):
        kind, file_name = m.group(1), m.group(2)
        if kind == 'style':
            css = read_text(os.path.join(folder, file_name)).strip('\n')
            if '</style' in css.lower():
                raise AssemblyError(f'{file_name}: holds the text "</style"')
            return '<style>\n' + css + '\n</style>'
        return '<script>\n' + assemble_script(folder, file_name) + '</script>'

    return SLOT.sub(fill, page)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    folder, output = argv[1], argv[2]
    try:
        text = assemble(folder)
    except (AssemblyError, OSError) as err:
        sys.stderr.write(f'assemble_page.py: {err}\n')
        return 1
    data = text.encode('utf-8')
    # Rewritten only when the page changed, so that nothing downstream rebuilds for nothing.
    try:
        with open(output, 'rb') as f:
            if f.read() == data:
                return 0
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    temporary = output + '.tmp'
    with open(temporary, 'wb') as f:
        f.write(data)
    os.replace(temporary, output)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
