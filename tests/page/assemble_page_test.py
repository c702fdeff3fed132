#!/usr/bin/env python3
"""The page assembler: the same sources give the same bytes wherever they
lie, and module forms it cannot carry faithfully stop the build.

    assemble_page_test.py <source folder> <page the build assembled>
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ASSEMBLER = os.path.join(HERE, '..', '..', 'cmake', 'assemble_page.py')
SOURCES = None
BUILT_PAGE = None

PAGE = '<!DOCTYPE html>\n<html>\n<head>\n<!-- assemble: style style.css -->\n</head>\n<body>\n<!-- assemble: script main.mjs -->\n</body>\n</html>\n'


def assemble(folder, output):
    return subprocess.run([sys.executable, ASSEMBLER, folder, output], capture_output=True, text=True)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


class SameSourcesSameBytes(unittest.TestCase):
    def test_the_page_is_the_same_from_any_folder_and_run(self):
        with tempfile.TemporaryDirectory() as scratch:
            moved = os.path.join(scratch, 'elsewhere', 'src')
            shutil.copytree(SOURCES, moved)
            outputs = []
            for i, folder in enumerate([SOURCES, SOURCES, moved]):
                out = os.path.join(scratch, f'page-{i}.html')
                run = assemble(folder, out)
                self.assertEqual(run.returncode, 0, run.stderr)
                outputs.append(read(out))
            self.assertEqual(outputs[0], outputs[1])
            self.assertEqual(outputs[0], outputs[2])
            self.assertEqual(outputs[0], read(BUILT_PAGE), 'the build embeds what the sources give')


class RefusedModules(unittest.TestCase):
    # [what, {file: text}, a piece of the error]
    CASES = [
        ('a module state shared as a live binding', {'main.mjs': 'export let count = 0;\n'}, 'export'),
        ('a default export', {'main.mjs': 'export default function () {}\n'}, 'export'),
        ('a name the module does not export', {'main.mjs': "import { nope } from './a.mjs';\n", 'a.mjs': 'export const yes = 1;\n'}, 'exports no nope'),
        ('modules importing each other', {'main.mjs': "import { b } from './a.mjs';\n", 'a.mjs': "import { m } from './main.mjs';\nexport const b = 1;\n"}, 'circle'),
        ('a module nothing imports', {'main.mjs': '', 'stray.mjs': 'export const s = 1;\n'}, 'stray.mjs'),
        ('an import the assembler does not read', {'main.mjs': "import './a.mjs';\n", 'a.mjs': ''}, 'import'),
        ('a missing module', {'main.mjs': "import { a } from './gone.mjs';\n"}, 'gone.mjs'),
        ('text that would end the script', {'main.mjs': "const s = '</script>';\n"}, '</script'),
        ('a name kept for the assembled modules', {'main.mjs': 'const module_main = 1;\n'}, 'module_'),
    ]

    def test_each_is_refused_with_its_reason_and_no_page_is_written(self):
        for what, files, reason in self.CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                src = os.path.join(scratch, 'src')
                os.mkdir(src)
                files = dict(files, **{'page.html': PAGE, 'style.css': 'body { margin: 0; }\n'})
                for name, text in files.items():
                    with open(os.path.join(src, name), 'w', encoding='utf-8') as f:
                        f.write(text)
                out = os.path.join(scratch, 'index.html')
                run = assemble(src, out)
                self.assertEqual(run.returncode, 1, what)
                self.assertIn(reason, run.stderr, what)
                self.assertFalse(os.path.exists(out), what)

    def test_imports_become_bindings_of_the_module_objects(self):
        with tempfile.TemporaryDirectory() as scratch:
            src = os.path.join(scratch, 'src')
            os.mkdir(src)
            files = {
                'page.html': PAGE, 'style.css': 'p {}\n',
                'main.mjs': "import { twice as double, ONE } from './math.mjs';\nimport * as m from './math.mjs';\nconsole.log(double(ONE), m.ONE);\n",
                'math.mjs': 'export const ONE = 1;\nexport function twice(x) {\n  return 2 * x;\n}\n',
            }
            for name, text in files.items():
                with open(os.path.join(src, name), 'w', encoding='utf-8') as f:
                    f.write(text)
            out = os.path.join(scratch, 'index.html')
            run = assemble(src, out)
            self.assertEqual(run.returncode, 0, run.stderr)
            page = read(out).decode('utf-8')
            self.assertIn('<style>\np {}\n</style>', page)
            math = page.index('const module_math = (() => {')
            main = page.index('const module_main = (() => {')
            self.assertLess(math, main, 'a module comes after what it imports')
            self.assertIn('return Object.freeze({ ONE, twice });', page)
            self.assertIn('const { twice: double, ONE } = module_math;', page)
            self.assertIn('const m = module_math;', page)


if __name__ == '__main__':
    SOURCES, BUILT_PAGE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
