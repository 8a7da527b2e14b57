#!/usr/bin/env python3
"""scripts/check-pch-users on compile_commands.json files laid out as CMake
writes them for a clang tree whose test units share a precompiled header: a
unit that lacks a definition the header was made with, has another value for
one, or was compiled with other code-generation options fails the check,
named; extra definitions of the unit and a tree without shared headers pass."""

import json
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "check-pch-users")

PCH = "tests/CMakeFiles/zelv_test_pch_base.dir/cmake_pch.hxx"
COMMON = ("/usr/bin/clang++-14 -DZELV_SOURCE_DIR=\"zelv_test::source_dir()\" -I/src -O0 -g1 -Xclang -fno-pch-timestamp"
          " -Wall -Wextra -ffp-contract=off -fsanitize=address,undefined -DGTEST_HAS_PTHREAD=1 -std=c++20 -Winvalid-pch")


def maker(extra=""):
    return {"directory": "/tree",
            "command": f"{COMMON} {extra} -fpch-instantiate-templates -Xclang -emit-pch -Xclang -include -Xclang"
                       f" /tree/{PCH} -x c++-header -o {PCH}.pch -c /tree/{PCH}.cxx",
            "file": f"/tree/{PCH}.cxx"}


def user(extra="", name="hub", common=COMMON):
    unit = f"tests/{name}/CMakeFiles/zelv_{name}_tests.dir/Unity/unity_0_cxx.cxx"
    return {"directory": "/tree",
            "command": f"{common} {extra} -Xclang -include-pch -Xclang /tree/{PCH}.pch -Xclang -include -Xclang"
                       f" /tree/{PCH} -o {unit}.o -c /tree/{unit}",
            "file": f"/tree/{unit}"}


# (case, commands, passes, words the failure names, words it must not name)
CASES = [
    ("same definitions", [maker(), user()], True, [], []),
    ("the unit defines more", [maker(), user("-DCPPHTTPLIB_OPENSSL_SUPPORT -DZELV_EXE=\"/x\"")], True, [], []),
    ("no shared header", [{"directory": "/tree", "command": COMMON + " -o a.o -c /src/a.cpp", "file": "/src/a.cpp"}],
     True, [], []),
    ("the unit lacks a definition",
     [maker("-DBOOST_ASIO_NO_DEPRECATED"), user(name="tensor"), user("-DBOOST_ASIO_NO_DEPRECATED")],
     False, ["zelv_tensor_tests", "lacks -DBOOST_ASIO_NO_DEPRECATED"], ["zelv_hub_tests"]),
    ("another value", [maker("-DFMT_SHARED=1"), user("-DFMT_SHARED=2")], False, ["-DFMT_SHARED=2", "made with 1"], []),
    ("other optimisation", [maker(), user(common=COMMON.replace("-O0", "-O1"))], False, ["-O0", "-O1"], []),
    ("a header no command makes", [user()], False, ["which no command of the tree makes"], []),
]


class CheckPchUsers(unittest.TestCase):
    def test_table(self):
        for case, commands, passes, words, absent in CASES:
            with self.subTest(case), tempfile.TemporaryDirectory(prefix="zelv-pch-") as tree:
                with open(os.path.join(tree, "compile_commands.json"), "w", encoding="utf-8") as f:
                    json.dump(commands, f)
                proc = subprocess.run(["python3", SCRIPT, tree], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True, timeout=60)
                self.assertEqual(proc.returncode == 0, passes, proc.stderr)
                for word in words:
                    self.assertIn(word, proc.stderr)
                for word in absent:
                    self.assertNotIn(word, proc.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
