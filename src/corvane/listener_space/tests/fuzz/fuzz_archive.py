"""Atheris target: a subject's archive of the listener-space data set. Each input is
the archive of subject D1, named by the committed manifest with the input's own
digest, so that it passes the integrity check and is parsed; measured() either returns
what it promises or refuses it with one of the data set's errors. Never a crash, a hang
or a MemoryError. A zip input is tried a second time written anew from its members'
bytes, so that mutated members reach NumPy's readers with checksums that match."""
import dataset_fixture as fx  # first: it instruments the parsers as they are imported
import atheris_target

import io
import json
import zipfile

import corvane.listener_space as ls

folder = fx.Folder("fuzz_archive")
MANIFEST = fx.committed_manifest()
SUBJECT = MANIFEST["subjects"][0]


def rewritten(data):
    """The zip's members as read without their checksum test, in a zip of their own;
    None when the input is no zip."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            members = []
            for info in z.infolist()[:8]:
                with z.open(info) as f:
                    f._expected_crc = None
                    members.append((info.filename, f.read(1 << 20)))
    except Exception:
        return None
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, content in members:
            z.writestr(name, content)
    return out.getvalue()


def one(data):
    measure(data)
    again = rewritten(data)
    if again is not None and again != data:
        measure(again)


def measure(data):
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
