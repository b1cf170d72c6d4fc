"""Test stand-in for corvane.eq_refinement: a JSON-compatible render form."""


def consolidated(bands):
    return {"bands": [dict(band) for band in bands], "count": len(bands)}
