"""Listener space: the measured head-response data set, personal head responses,
room responses, listening-test probes and the renderer's kernel sets."""

import pathlib
from collections.abc import Mapping, Sequence
from functools import _lru_cache_wrapper
from typing import Any, Final, Literal, NotRequired, TypedDict

import numpy
import numpy.typing

_Array = numpy.typing.NDArray[numpy.float64]

_Mode = Literal["main", "focus", "music", "cinema"]

class _SpatialCandidate(TypedDict, total=False):
    """A measured subject ("D1", "D2", "H3" to "H20") and two adjustments."""

    id: str
    itd: float
    spectral: float

class _SubjectEntry(TypedDict):
    id: str
    file: str
    sha256: str

class _DatasetManifest(TypedDict):
    schema: Literal[1]
    subjects: list[_SubjectEntry]

class _RoomSettings(TypedDict):
    size: float
    ambience: float
    warmth: float

class _ProfileBinding(TypedDict):
    endpoint: str
    headphones: str
    wear: str

class _KernelMetadata(TypedDict):
    renderer: Literal["listener-space-1"]
    personalized: Literal[True]
    personalization: str
    candidate: str
    room: _RoomSettings
    mode: _Mode
    dataset_sha256: str

class _ListenerProfile(TypedDict, total=False):
    schema: float
    reuse_scope: str
    binding: _ProfileBinding
    enabled: object
    evidence: dict[str, Any]
    candidate: _SpatialCandidate
    render_candidate: _SpatialCandidate
    room: _RoomSettings | None
    mode: _Mode

class _OutputRoute(TypedDict):
    device: NotRequired[dict[str, Any]]
    rate: NotRequired[int]

_MeasuredSet = tuple[_Array, _Array, numpy.typing.NDArray[numpy.intc], _Array, _Array]

ENGINE: Final = "listener-space-1"
ASSETS: pathlib.Path
MODES: Final[tuple[Literal["main"], Literal["focus"], Literal["music"], Literal["cinema"]]]
DEFAULT_ROOM: _RoomSettings

def vector(azimuth: float, elevation: float) -> _Array:
    """Unit vector (3,) of a direction given in degrees."""

def direction(point: numpy.typing.ArrayLike) -> tuple[float, float]:
    """(azimuth, elevation) in degrees of a point."""

manifest: _lru_cache_wrapper[_DatasetManifest]
"""The data set manifest, read once.

Raises OSError or the JSON parser's ValueError for a missing or unreadable
manifest, ValueError "Listener space data is incomplete." for a wrong schema or
subject count, KeyError when "subjects" is missing."""

measured: _lru_cache_wrapper[_MeasuredSet]
"""(logs, delays, triangles, inverse, equations) of a measured subject, cached.

Raises ValueError "Unknown listener space filter." or "Listener space data
failed its integrity check."; the manifest's, NumPy's and the hull
construction's errors pass through."""

def validate_candidate(c: _SpatialCandidate) -> tuple[str, float, float]:
    """(subject, itd, spectral) of a spatial candidate.

    Raises ValueError "Invalid listener space filter." (not a dictionary),
    "Unknown listener space filter." or "Listener space adjustment is outside
    its tested range."; float()'s TypeError or ValueError for an adjustment
    that is not a number."""

def candidate_key(c: _SpatialCandidate) -> str:
    """Text key "subject:itd:spectral" of a spatial candidate, e.g. "D1:1.000:1.000".

    Raises validate_candidate's errors."""

def room_values(room: Mapping[str, Any] | None = None, mode: _Mode = "main") -> _RoomSettings:
    """Validated room settings with a listening mode applied.

    Raises ValueError "Unknown listener space mode." for an unknown mode and
    "Invalid personal space setting." for a room value that is not a finite
    number within 0..1; float()'s errors for a value that is not a number."""

_hrir: _lru_cache_wrapper[_Array]
"""Cached head-response synthesis; read-only (2, taps) float64.

Raises ValueError "Unsupported headphone sample rate."; measured's errors pass through."""

def hrir(
    candidate: _SpatialCandidate, azimuth: float, elevation: float, rate: float = 48000
) -> _Array:
    """Head response (2, taps) of a candidate for a direction and rate; read-only, cached.

    Raises validate_candidate's errors, ValueError "Invalid source direction."
    and "Unsupported headphone sample rate."; measured's errors pass through."""

_room_ir: _lru_cache_wrapper[_Array]
"""Cached room response; read-only (2, taps) float64."""

def source_ir(
    candidate: _SpatialCandidate,
    azimuth: float,
    elevation: float,
    rate: float = 48000,
    room: Mapping[str, Any] | None = None,
) -> _Array:
    """Room response (2, taps) of a candidate for a source direction, rate and room; read-only.

    Raises room_values' and hrir's errors, and ValueError "The personal room
    exceeds the native filter budget." for a response over 32768 taps."""

def binding(route: _OutputRoute, headphones: str = "", wear: str = "") -> _ProfileBinding:
    """Profile binding of an output route.

    Raises ImportError when corvane.endpoint_selection is missing."""

def compatible(personal: _ListenerProfile | None, route: _OutputRoute) -> bool:
    """Whether a listener profile applies to a route (False for none)."""

def fit_enabled(personal: _ListenerProfile | None) -> bool:
    """Whether personal rendering is on for a listener profile (False for none).

    Raises candidate_key's errors when the profile's evidence is not acceptable."""

def render_settings(
    settings: Mapping[str, Any], route: _OutputRoute
) -> tuple[_SpatialCandidate, _RoomSettings] | None:
    """(candidate, room) to render a route with, or None.

    Raises validate_candidate's and room_values' errors for the profile's
    candidate and room."""

def kernels(
    settings: Mapping[str, Any], route: _OutputRoute, labels: Sequence[str], routing_db: float
) -> tuple[_Array, int, _KernelMetadata]:
    """(filters (2, labels, taps), latency, metadata) for a route's channel labels.

    Only for a route that render_settings accepts; otherwise, and for an empty
    label list, a label outside corvane.spatial's DIRECTIONS or a route without
    "rate", the interpreter's own error (TypeError, KeyError, ValueError).
    Raises source_ir's errors."""

def stimulus(seed: int, rate: float = 48000, duration: float = 0.75) -> _Array:
    """Band-limited, enveloped noise burst (n,) for a seed."""

def render_probe(
    candidate: _SpatialCandidate,
    target: Sequence[float],
    seed: int,
    rate: float = 48000,
    room: Mapping[str, Any] | None = None,
) -> numpy.typing.NDArray[numpy.float32]:
    """Levelled listening-test probe, float32 (frames, 2).

    Raises source_ir's errors and ValueError "Test exceeds reserved headroom."."""
