#!/usr/bin/env python3
"""scripts/npm-install against real npm: a tiny project whose lockfile names
two packages made here as tarballs, installed from a folder through the
script's registry on 127.0.0.1 with npm's registry out of reach."""

import base64
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "npm-install")
UNREACHABLE = "http://127.0.0.1:9/"


def tarball(manifest, files):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, text in [("package.json", json.dumps(manifest))] + files:
            data = text.encode()
            info = tarfile.TarInfo("package/" + name)
            info.size = len(data)
            info.mtime = 0
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def integrity(data):
    return "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode()


class NpmInstall(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zelv-npm-")
        self.folder = os.path.join(self.tmp, "packages")
        self.project = os.path.join(self.tmp, "project")
        os.makedirs(self.folder)
        os.makedirs(self.project)
        a = tarball({"name": "tiny-a", "version": "1.0.0", "main": "index.js",
                     "dependencies": {"@zt/tiny-b": "^2.0.0"}},
                    [("index.js", "module.exports = require('@zt/tiny-b') + 1;\n")])
        b = tarball({"name": "@zt/tiny-b", "version": "2.0.1", "main": "index.js"},
                    [("index.js", "module.exports = 41;\n")])
        self.tarballs = {"tiny-a-1.0.0.tgz": a, "@zt__tiny-b-2.0.1.tgz": b}
        for name, data in self.tarballs.items():
            write(os.path.join(self.folder, name), data)
        with open(os.path.join(self.project, "package.json"), "w") as f:
            json.dump({"name": "proj", "version": "1.0.0", "private": True,
                       "dependencies": {"tiny-a": "1.0.0"}}, f)
        lock = {"name": "proj", "version": "1.0.0", "lockfileVersion": 3, "requires": True,
                "packages": {
                    "": {"name": "proj", "version": "1.0.0", "dependencies": {"tiny-a": "1.0.0"}},
                    "node_modules/tiny-a": {"version": "1.0.0", "integrity": integrity(a),
                                            "dependencies": {"@zt/tiny-b": "^2.0.0"}},
                    "node_modules/@zt/tiny-b": {"version": "2.0.1", "integrity": integrity(b)},
                    # An optional package for another platform: never fetched.
                    "node_modules/tiny-c-win32": {"version": "1.0.0", "optional": True,
                                                  "os": ["win32"],
                                                  "integrity": integrity(b"absent")},
                }}
        with open(os.path.join(self.project, "package-lock.json"), "w") as f:
            json.dump(lock, f)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_script(self, folder):
        env = dict(os.environ)
        env["npm_config_registry"] = UNREACHABLE
        env["npm_config_cache"] = os.path.join(self.tmp, "npm-cache")  # nothing cached
        env["npm_config_fetch_retries"] = "0"
        env.pop("ZELV_NPM_PACKAGES", None)
        if folder is not None:
            env["ZELV_NPM_PACKAGES"] = folder
        return subprocess.run([sys.executable, SCRIPT, self.project], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=240)

    def node_modules(self):
        return os.path.join(self.project, "node_modules")

    def test_installs_the_lockfile_from_the_folder(self):
        proc = self.run_script(self.folder)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        out = subprocess.run(["node", "-p", "require('tiny-a')"], cwd=self.project,
                             stdout=subprocess.PIPE, text=True, check=True)
        self.assertEqual(out.stdout.strip(), "42")
        self.assertFalse(os.path.exists(os.path.join(self.node_modules(), "tiny-c-win32")))

    def test_failures_name_the_package_and_the_variable_and_leave_no_tree(self):
        damaged = bytearray(self.tarballs["@zt__tiny-b-2.0.1.tgz"])
        damaged[len(damaged) // 2] ^= 0xFF
        cases = [
            # (what is done to the folder, texts the output must hold)
            ("missing", lambda: os.remove(os.path.join(self.folder, "@zt__tiny-b-2.0.1.tgz")),
             ["@zt/tiny-b (2.0.1): no tarball of this package", "ZELV_NPM_PACKAGES="]),
            ("damaged", lambda: write(os.path.join(self.folder, "@zt__tiny-b-2.0.1.tgz"),
                                      bytes(damaged)),
             ["EINTEGRITY", "@zt/tiny-b@2.0.1: the tarball @zt__tiny-b-2.0.1.tgz does not match",
              "ZELV_NPM_PACKAGES="]),
            ("other version", lambda: os.remove(os.path.join(self.folder, "tiny-a-1.0.0.tgz"))
             or write(os.path.join(self.folder, "tiny-a-1.0.1.tgz"),
                      tarball({"name": "tiny-a", "version": "1.0.1"}, [])),
             ["tiny-a@1.0.0: no tarball of this version (the folder has 1.0.1)"]),
            ("no folder, no registry", None,
             ["could not install every package", "set ZELV_NPM_PACKAGES"]),
        ]
        for name, spoil, texts in cases:
            with self.subTest(name):
                self.setUp()
                folder = self.folder
                if spoil is None:
                    folder = None
                else:
                    spoil()
                proc = self.run_script(folder)
                self.assertNotEqual(proc.returncode, 0, proc.stdout)
                self.assertIn("npm-install: could not install the packages of "
                              + os.path.join(self.project, "package-lock.json"), proc.stdout)
                for text in texts:
                    self.assertIn(text, proc.stdout)
                self.assertFalse(os.path.exists(self.node_modules()), proc.stdout)
                self.tearDown()


if __name__ == "__main__":
    unittest.main(verbosity=2)
