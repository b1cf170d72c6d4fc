"""Atheris target: a subject's archive of the listener-space data set. Each input is
the archive of subject D1, named by the committed manifest with the input's own
digest, so that it passes the integrity check and is parsed; measured() either returns
what it promises or refuses it with one of the data set's errors. Never a crash, a hang
or a MemoryError."""
import dataset_fixture as fx  # first: it instruments the parsers as they are imported
import atheris_target

import json

import corvane.listener_space as ls

folder = fx.Folder("fuzz_archive")
MANIFEST = fx.committed_manifest()
SUBJECT = MANIFEST["subjects"][0]


def one(data):
    folder.write(SUBJECT["file"], data)
    SUBJECT["sha256"] = fx.digest(data)
    folder.write("manifest.json", json.dumps(MANIFEST).encode())
    folder.fresh()
    try:
        result = ls.measured(SUBJECT["id"])
    except BaseException as error:
        if fx.refused(error):
            return
        raise
    fx.check_measured(result)


if __name__ == "__main__":
    atheris_target.run(one, fx.seed_archives(), "fuzz_archive")
