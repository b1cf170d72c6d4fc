"""Test stand-in for corvane.preference_search: every function records its call
in `calls` and returns a marker naming itself."""

calls = []


def _recorder(name):
    def function(*args, **kwargs):
        calls.append((name, args, kwargs))
        return ("preference_search", name)

    function.__name__ = name
    return function


for _name in ("new_state", "requested_source", "change_source", "fit", "rank", "pool",
              "update_result", "question", "answer", "undo", "progress", "coverage",
              "start_refinement", "advance", "validate"):
    globals()[_name] = _recorder(_name)
del _name
