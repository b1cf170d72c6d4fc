"""Test stand-in of the desktop application's corvane.spatial."""

DIRECTIONS = {
    "FL": (30.0, 0.0),
    "FR": (-30.0, 0.0),
    "FC": (0.0, 0.0),
    "LFE": (0.0, -10.0),
    "BL": (150.0, 0.0),
    "BR": (-150.0, 0.0),
    "SL": (100.0, 0.0),
    "SR": (-100.0, 0.0),
    "TFL": (45.0, 45.0),
    "TFR": (-45.0, 45.0),
}
