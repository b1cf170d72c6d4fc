"""Atheris target: manifest.json of the listener-space data set. Each input is the
manifest's text beside a valid archive (every committed entry names it, with its
digest); manifest() and then measured() for its first entries either accept it as
promised (schema 1, twenty subjects) or refuse it with one of the data set's errors.
Never a crash, a hang or a MemoryError."""
import dataset_fixture as fx  # first: it instruments the parsers as they are imported
import atheris_target

import json

import corvane.listener_space as ls

folder = fx.Folder("fuzz_manifest")
ARCHIVE = fx.seed_archives()[0]
folder.write("D1.npz", ARCHIVE)


def seeds():
    m = fx.committed_manifest()
    for entry in m["subjects"]:
        entry["file"], entry["sha256"] = "D1.npz", fx.digest(ARCHIVE)
    short = json.loads(json.dumps(m))
    short["subjects"] = short["subjects"][:19]
    escaping = json.loads(json.dumps(m))
    escaping["subjects"][0]["file"] = "../D1.npz"
    return [json.dumps(m, indent=2).encode(), json.dumps(m).encode(), json.dumps(short).encode(),
            json.dumps(escaping).encode(), b'{"schema": 1.0}']


def parses(data):
    try:
        json.loads(data.decode("utf-8"))
    except RecursionError:
        return False
    except Exception:
        pass
    return True


def one(data):
    folder.write("manifest.json", data)
    folder.fresh()
    try:
        m = ls.manifest()
    except RecursionError:
        atheris_target.expect(not parses(data), "only the JSON parser's own recursion limit")
        return
    except BaseException as error:
        if fx.refused(error):
            return
        raise
    atheris_target.expect(isinstance(m, dict) and m.get("schema") == 1 and len(m["subjects"]) == 20,
                          "an accepted manifest has schema 1 and twenty subjects")
    for entry in list(m["subjects"])[:3]:
        if not isinstance(entry, dict) or not isinstance(entry.get("id"), str):
            continue
        try:
            fx.check_measured(ls.measured(entry["id"]))
        except BaseException as error:
            if not fx.refused(error):
                raise


if __name__ == "__main__":
    atheris_target.run(one, seeds(), "fuzz_manifest", custom_mutator=atheris_target.json_mutator)
