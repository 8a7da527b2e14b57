#!/usr/bin/env python3
"""resources/scripts/setup-linux.sh when pip cannot install a package (a
package index on a closed port of 127.0.0.1): the script fails, names the
package, and leaves no half-made .venv behind."""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "resources", "scripts", "setup-linux.sh")


def venv_works():
    with tempfile.TemporaryDirectory() as d:
        return subprocess.run(["python3", "-m", "venv", "--without-pip", os.path.join(d, "v")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


@unittest.skipUnless(venv_works(), "python3 -m venv is not available")
class VenvSetUp(unittest.TestCase):
    def test_a_package_pip_cannot_have_is_named_and_nothing_is_left(self):
        with tempfile.TemporaryDirectory(prefix="zelv-venv-") as app:
            env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
            env.update({"PIP_CONFIG_FILE": os.devnull, "PIP_INDEX_URL": "http://127.0.0.1:9/simple",
                        "PIP_RETRIES": "0", "PIP_TIMEOUT": "5", "PIP_NO_CACHE_DIR": "1"})
            proc = subprocess.run(["bash", SCRIPT], cwd=app, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, timeout=240)
            self.assertNotEqual(proc.returncode, 0)
            last = proc.stderr.strip().splitlines()[-1]
            # The first install the script makes is pip's own pinned release.
            self.assertRegex(last, r"^Could not install pip==[0-9.]+: pip exit status [0-9]+$")
            self.assertEqual(os.listdir(app), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
