#!/usr/bin/python3
"""Writer and checker of a Hugging Face Hub cache, from huggingface_hub's
published description of its cache layout (standard library only).

A repository owner/name lives in <cache>/models--owner--name/ with:
  blobs/<etag>                  file contents; the ETag is the git blob SHA-1
                                for regular files, the SHA-256 for LFS files
  snapshots/<commit>/<file>     relative symbolic link to ../../blobs/<etag>,
                                one more "../" per folder level of <file>
  refs/<revision>               the revision's commit, no line end; a
                                revision with "/" (refs/pr/2) nests folders
  .no_exist/<commit>/<file>     empty: the file is known to be missing
and <cache>/.locks/models--owner--name/<etag>.lock beside.

Modes:
  write CACHE   lays out the repositories of SAMPLE in CACHE and prints one
                JSON object per file: {"repo","revision","commit","file",
                "etag","content_hex"} (content as hex)
  check CACHE   checks every repository in CACHE: each snapshot entry is a
                relative link resolving to a blob of the same repository,
                every blob's name equals its content's git SHA-1 (40 hex) or
                SHA-256 (64 hex), and every ref names a snapshot folder.
                Prints the problems; exit status 1 when there is one.
"""

import hashlib
import json
import os
import sys


def git_blob_sha1(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def fake_commit(repo, revision):
    return hashlib.sha1(("%s@%s" % (repo, revision)).encode()).hexdigest()


# (repo, revision, {file: (content, lfs)})
SAMPLE = [
    ("acme/offline", "main", {
        "tokenizer.json": (b'{"version":"1.0"}', False),
        "text_encoder/model.fp16.safetensors": (bytes(range(256)) * 4, True),
        "unet/deep/x/config.json": (b'{"a":1}', False),
    }),
    ("acme/offline", "refs/pr/2", {
        "tokenizer.json": (b'{"version":"2.0"}', False),
    }),
    ("solo", "main", {
        "config.json": (b"{}", False),
    }),
]
MISSING = [("acme/offline", "main", "missing.json")]


def repo_dir(cache, repo):
    return os.path.join(cache, "models--" + repo.replace("/", "--"))


def write(cache):
    out = []
    for repo, revision, files in SAMPLE:
        base = repo_dir(cache, repo)
        commit = fake_commit(repo, revision)
        for name, (content, lfs) in files.items():
            etag = hashlib.sha256(content).hexdigest() if lfs else git_blob_sha1(content)
            blob = os.path.join(base, "blobs", etag)
            os.makedirs(os.path.dirname(blob), exist_ok=True)
            with open(blob, "wb") as f:
                f.write(content)
            entry = os.path.join(base, "snapshots", commit, *name.split("/"))
            os.makedirs(os.path.dirname(entry), exist_ok=True)
            target = "../" * name.count("/") + "../../blobs/" + etag
            if os.path.lexists(entry):
                os.remove(entry)
            os.symlink(target, entry)
            lock = os.path.join(cache, ".locks", os.path.basename(base), etag + ".lock")
            os.makedirs(os.path.dirname(lock), exist_ok=True)
            open(lock, "a").close()
            out.append({"repo": repo, "revision": revision, "commit": commit, "file": name,
                        "etag": etag, "content_hex": content.hex()})
        ref = os.path.join(base, "refs", *revision.split("/"))
        os.makedirs(os.path.dirname(ref), exist_ok=True)
        with open(ref, "w") as f:
            f.write(commit)
    for repo, revision, name in MISSING:
        marker = os.path.join(repo_dir(cache, repo), ".no_exist", fake_commit(repo, revision), name)
        os.makedirs(os.path.dirname(marker), exist_ok=True)
        open(marker, "a").close()
    for line in out:
        print(json.dumps(line))
    return 0


def check(cache):
    problems = []
    for folder in sorted(os.listdir(cache)):
        base = os.path.join(cache, folder)
        if not folder.startswith("models--") or not os.path.isdir(base):
            continue
        blobs = os.path.realpath(os.path.join(base, "blobs"))
        blob_dir = os.path.join(base, "blobs")
        for name in sorted(os.listdir(blob_dir)) if os.path.isdir(blob_dir) else []:
            with open(os.path.join(blob_dir, name), "rb") as f:
                data = f.read()
            want = hashlib.sha256(data).hexdigest() if len(name) == 64 else git_blob_sha1(data)
            if name != want:
                problems.append("%s: blob %s holds content named %s" % (folder, name, want))
        snaps = os.path.join(base, "snapshots")
        for root, _dirs, files in os.walk(snaps):
            for name in files:
                entry = os.path.join(root, name)
                if not os.path.islink(entry):
                    problems.append("%s: %s is not a link" % (folder, entry))
                    continue
                target = os.readlink(entry)
                if os.path.isabs(target):
                    problems.append("%s: %s links to an absolute path" % (folder, entry))
                real = os.path.realpath(entry)
                if os.path.dirname(real) != blobs or not os.path.isfile(real):
                    problems.append("%s: %s does not lead to a blob of its repository" % (folder, entry))
        refs = os.path.join(base, "refs")
        for root, _dirs, files in os.walk(refs):
            for name in files:
                with open(os.path.join(root, name)) as f:
                    commit = f.read()
                if commit != commit.strip():
                    problems.append("%s: ref %s has white space" % (folder, name))
                if not os.path.isdir(os.path.join(snaps, commit.strip())):
                    problems.append("%s: ref %s names no snapshot" % (folder, name))
    for p in problems:
        print(p)
    return 1 if problems else 0


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("write", "check"):
        print(__doc__, file=sys.stderr)
        return 2
    return write(sys.argv[2]) if sys.argv[1] == "write" else check(sys.argv[2])


if __name__ == "__main__":
    sys.exit(main())
