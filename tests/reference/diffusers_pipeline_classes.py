#!/usr/bin/python3
"""The pipeline classes a diffusers release exports, read from its published
wheel without importing it (no torch needed): every name that the package's
top-level `diffusers/__init__.py` puts into `_import_structure` (the initial
dict, and every later assignment, `.append` and `.extend`, the stand-ins of
the optional-dependency branches included, since those are what
`getattr(diffusers, name)` answers). The pipeline scripts call
`getattr(diffusers, <class>)`, so a class missing here fails at run time
with "module diffusers has no attribute <class>".

Usage (standard library only):
  pip download --no-deps diffusers==<version> -d /tmp/wheels
  diffusers_pipeline_classes.py /tmp/wheels/diffusers-<version>-py3-none-any.whl \
      > tests/fixtures/engines/diffusers/pipeline_classes.json
"""

import ast
import hashlib
import json
import re
import sys
import zipfile


def strings(node):
    """The string constants of a list, tuple or single constant."""
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return [node.value]
    if isinstance(node, (ast.List, ast.Tuple)):
        out = []
        for item in node.elts:
            out += strings(item)
        return out
    return []


def is_structure(node):
    """`_import_structure` or `_import_structure[...]`."""
    if isinstance(node, ast.Name):
        return node.id == "_import_structure"
    if isinstance(node, ast.Subscript):
        return is_structure(node.value)
    return False


def exported_names(source):
    names = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Assign) and any(is_structure(t) for t in node.targets):
            if isinstance(node.value, ast.Dict):
                for value in node.value.values:
                    names.update(strings(value))
            else:
                names.update(strings(node.value))
        elif isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute):
            if node.func.attr in ("append", "extend") and is_structure(node.func.value):
                for arg in node.args:
                    names.update(strings(arg))
    return names


def main(wheel_path):
    data = open(wheel_path, "rb").read()
    match = re.search(r"diffusers-([0-9][^-]*)-", wheel_path.rsplit("/", 1)[-1])
    if not match:
        sys.exit("not a diffusers wheel name: " + wheel_path)
    with zipfile.ZipFile(wheel_path) as wheel:
        source = wheel.read("diffusers/__init__.py").decode("utf-8")
    names = exported_names(source)
    classes = sorted(n for n in names if n.endswith("Pipeline"))
    if "DiffusionPipeline" not in classes:
        sys.exit("no DiffusionPipeline found: the layout of __init__.py changed")
    json.dump({"diffusers": match.group(1), "wheel_sha256": hashlib.sha256(data).hexdigest(), "classes": classes},
              sys.stdout, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
