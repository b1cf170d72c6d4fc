"""Preference learner: EQ candidates, the feature map and preference model, the
candidate banks, and the listening-state machine of a personal-sound run.

States whose "engine" is CURRENT_ENGINE are handed to the desktop
application's corvane.preference_search by the twelve versioned functions; the
types below are those of this module's own engine (ENGINE)."""

from collections.abc import Callable, Iterable, Mapping, Sequence
from functools import _lru_cache_wrapper
from typing import Any, Final, Literal, NotRequired, Protocol, TypedDict

import numpy
import numpy.typing

_Array = numpy.typing.NDArray[numpy.float64]

_Phase = Literal["broad", "focused", "nuance", "detail"]
_Response = Literal["winner", "equal", "inaudible", "uncertain", "none"]
_Region = Literal["bass", "body", "presence", "air"]

class _BandDict(TypedDict):
    """One filter band as corvane.dsp's Band.to_dict gives it; "type" and any
    other keys belong to corvane.dsp and are copied along unread."""

    frequency: float
    gain: float
    q: float
    type: NotRequired[str]

class _ToDict(Protocol):
    def to_dict(self) -> Mapping[str, Any]: ...

class _EqCandidate(TypedDict):
    id: str
    bands: list[_BandDict]
    reason: str

class _ListeningContext(TypedDict):
    track: str
    level: str
    audio: list[float]

class _PreferenceModel(TypedDict):
    weights: list[float]
    covariance: list[list[float]]
    events_used: int
    convergence: bool
    iterations: int
    objective: float
    gradient_norm: float
    feature_version: str
    approximation: str
    event_digest: str

class _StateSnapshot(TypedDict):
    selected: _EqCandidate
    alternatives: list[_EqCandidate]
    phase: _Phase
    block: int
    bank: list[_EqCandidate]
    pass_version: int
    pass_index: int
    pass_start: int
    pass_incumbent: _EqCandidate
    focus_refinement: _FocusRefinement | None

class _ListeningQuestion(TypedDict):
    id: str
    seed: int
    phase: _Phase
    block: int
    pass_index: int
    candidates: list[_EqCandidate]
    source: dict[str, Any]
    context: _ListeningContext
    heard: list[str]
    auditions: list[Any]
    render: Any
    response: _Response | None
    before: _StateSnapshot

class _ListeningEvent(_ListeningQuestion):
    winner: str | None
    heard_candidates: list[_EqCandidate]

class _AudibilityEntry(TypedDict):
    question: str
    context: _ListeningContext
    candidates: list[str]

class _UndoEntry(TypedDict):
    event: str
    remaining: int

class _ScheduleHistoryEntry(TypedDict):
    block: int | None
    phase: _Phase | None
    bank: list[_EqCandidate] | None
    question: _ListeningQuestion | None

class _FocusRefinement(TypedDict):
    region: _Region
    song: int
    start: int
    original: _EqCandidate

class _GeneratorHistoryEntry(TypedDict):
    after_events: int
    previous: str | None
    next: str

class _PreferenceState(TypedDict):
    engine: str
    bank_version: str
    seed: int
    block: int
    phase: _Phase
    bank: list[_EqCandidate]
    events: list[_ListeningEvent]
    undo_log: list[_UndoEntry]
    question: _ListeningQuestion | None
    selected: _EqCandidate
    alternatives: list[_EqCandidate]
    model: _PreferenceModel | None
    feature_version: str
    audibility: list[_AudibilityEntry]
    level_unknown: bool
    pass_version: int
    pass_goal: int
    pass_index: int
    pass_start: int
    pass_incumbent: _EqCandidate
    schedule_history: NotRequired[list[_ScheduleHistoryEntry]]
    schedule_intro_pending: NotRequired[bool]
    focus_refinement: NotRequired[_FocusRefinement | None]
    refinement_history: NotRequired[list[_FocusRefinement]]
    generator_history: NotRequired[list[_GeneratorHistoryEntry]]
    render_choices: NotRequired[dict[str, Any]]

# Both variants of progress(): "refining" is present (and True) in a focused
# refinement alone.
_ProgressSummary = TypedDict(
    "_ProgressSummary",
    {
        "round": int,
        "completed": int,
        "remaining": int,
        "goal": int,
        "complete": bool,
        "unit": Literal["comparisons"],
        "passNumber": int,
        "passGoal": int,
        "passComplete": bool,
        "finished": bool,
        "refining": NotRequired[Literal[True]],
        "label": str,
    },
)

class _CoverageSummary(TypedDict):
    sources: int
    options: int
    total: int
    recommended_exposure: bool
    can_refine: bool

# The twelve versioned names are engine dispatchers: callable objects that
# functools.wraps made over the module's own functions (kept as _legacy_<name>).
class _Dispatcher(Protocol):
    __name__: str
    __qualname__: str
    __wrapped__: Callable[..., Any]

ENGINE: Final = "corvane-contextual-preferences-0.5.0"
BANK_VERSION: Final = "adaptive-song-passes-v3-upper-treble"
PASS_VERSION: Final = 2
PASS_GOAL: Final = 3
LEGACY_PASS_GOAL: Final = 4
AB_GOAL: Final = 3
MAX_MENU: Final = 16
FREQUENCIES: _Array
FEATURE_VERSION: Final = "anchored-rff-v2-96"
LIMIT: Final = 4.5

def identity(value: object) -> str:
    """SHA-256 (64 hexadecimal digits) of the canonical JSON text of a value.

    Raises ValueError for NaN or infinite numbers, TypeError for values JSON
    cannot encode."""

def candidate(
    bands: Iterable[_ToDict | Mapping[str, Any]], reason: str = "generated"
) -> _EqCandidate:
    """A new candidate from bands, held within the envelope of LIMIT dB.

    Raises KeyError for a band without "frequency", "gain" or "q"; what Band
    raises for a band it rejects passes through."""

def exploration_pool() -> list[_EqCandidate]:
    """The 24 candidates of the exploration pool, built afresh."""

def opening_bank(adopted: _EqCandidate | None = None) -> list[_EqCandidate]:
    """The opening bank of a song: flat, tilts, the adopted tone and spread picks."""

def ensure_passes(state: _PreferenceState) -> _PreferenceState:
    """The same state, migrated to the song-pass schedule when needed.

    Raises KeyError for a state without the keys it reads."""

def new_state(adopted: Sequence[_BandDict] | None = None, seed: int = 819) -> _PreferenceState:
    """A new preference state with its opening bank."""

def curve(c: _EqCandidate) -> _Array:
    """Normalised response (96 values) of a candidate; a cached array, not to be changed.

    Raises KeyError for a candidate without "bands"."""

_curve: _lru_cache_wrapper[_Array]

def audio_features(data: numpy.typing.ArrayLike, rate: float) -> list[float]:
    """[low, high, crest] of a piece of music, each within -1..1.

    NumPy's and SciPy's errors for empty data or a non-positive rate pass through."""

def context(source: Mapping[str, Any]) -> _ListeningContext:
    """The listening context of a source (its id, level_context and audio_features).

    Raises KeyError for a source without "id"."""

class Features:
    """The random-feature map from candidates in a context to 112-number rows."""

    @property
    def parts(self) -> list[tuple[_Array, _Array, float]]:
        """The three (W, b, scale) parts of the map."""

    def __init__(self) -> None:
        """A feature map with its parts drawn from the fixed seed."""

    def __call__(self, candidates: Sequence[_EqCandidate], ctx: _ListeningContext) -> _Array:
        """Feature rows (len(candidates), 112) of candidates in a context.

        Raises KeyError for a context without "track" or "level"; an empty
        candidate list fails in NumPy's matrix product (ValueError)."""

FEATURES: Features

class _Fit(_Dispatcher, Protocol):
    def __call__(self, state: _PreferenceState) -> _PreferenceModel:
        """The preference model fitted to the state's events.

        Raises ValueError "The EQ calculation did not finish. Your choices and
        previous result are saved." or "The EQ calculation needs another attempt.
        Your choices and previous result are saved." when the fit is not accepted."""

fit: _Fit

def predict(
    model: _PreferenceModel, candidates: Sequence[_EqCandidate], ctx: _ListeningContext
) -> tuple[_Array, _Array, _Array]:
    """(mean, variance, probability) of each candidate's utility in a context.

    Raises KeyError for a model without "weights" or "covariance"."""

class _Pool(_Dispatcher, Protocol):
    def __call__(self, state: _PreferenceState) -> list[_EqCandidate]:
        """Every distinct candidate of the state and of the exploration pool.

        The entries that come from the state are the state's own objects."""

pool: _Pool

class _Rank(_Dispatcher, Protocol):
    def __call__(
        self, state: _PreferenceState, candidates: Sequence[_EqCandidate], model: _PreferenceModel
    ) -> tuple[_Array, _Array]:
        """(score, uncertainty) of each candidate over the state's listening contexts."""

rank: _Rank

class _UpdateResult(_Dispatcher, Protocol):
    def __call__(self, state: _PreferenceState) -> _PreferenceState:
        """The same state with its model refitted and its result and alternatives chosen.

        Raises fit's ValueErrors; ImportError when corvane.eq_refinement is missing."""

update_result: _UpdateResult

class _Question(_Dispatcher, Protocol):
    def __call__(self, state: _PreferenceState, source: Mapping[str, Any]) -> _ListeningQuestion:
        """The pending listening question for a source, made when there is none.

        Raises ValueError (from identity) for a source holding NaN or infinite numbers."""

question: _Question

class _Answer(_Dispatcher, Protocol):
    def __call__(
        self, state: _PreferenceState, response: _Response, winner: str | None = None,
        infer: bool = True,
    ) -> _ListeningEvent:
        """Records the answer to the pending question and returns its event.

        Raises ValueError "Prepare a listening question first.", "Unknown
        preference response.", "Listen to at least two options before answering."
        or "Listen to the chosen option first." before the state is touched, and
        fit's ValueErrors after the event is stored."""

answer: _Answer

class _Undo(_Dispatcher, Protocol):
    def __call__(self, state: _PreferenceState) -> dict[str, Any] | None:
        """Reopens the last question: a copy of its source, or None when nothing is undone.

        Raises fit's ValueErrors when the refit fails."""

undo: _Undo

class _Progress(_Dispatcher, Protocol):
    def __call__(self, state: _PreferenceState) -> _ProgressSummary:
        """Progress of the current phase and song."""

progress: _Progress

class _Coverage(_Dispatcher, Protocol):
    def __call__(self, state: _PreferenceState) -> _CoverageSummary:
        """Sources and options heard in the current block."""

coverage: _Coverage

def variations(c: _EqCandidate, step: float = 1.0) -> list[_EqCandidate]:
    """Candidates one step from c: each band moved, and new bands."""

def targeted_variations(
    c: _EqCandidate, region: _Region | None = None, step: float = 0.6
) -> list[_EqCandidate]:
    """Candidates one step from c within a refinement region (all four when None)."""

def information_gain(
    model: _PreferenceModel, incumbent: _EqCandidate, options: list[_EqCandidate],
    ctx: _ListeningContext,
) -> _Array:
    """Expected information of each option compared with the incumbent."""

class _StartRefinement(_Dispatcher, Protocol):
    def __call__(self, state: _PreferenceState, region: _Region) -> None:
        """Starts a focused refinement of a region.

        Raises ValueError "Choose an area to refine." for an unknown region."""

start_refinement: _StartRefinement

def upper_treble_variations(c: _EqCandidate, step: float = 0.65) -> list[_EqCandidate]:
    """Up to four candidates that move the upper treble of c."""

def focused_bank(state: _PreferenceState, count: int) -> list[_EqCandidate]:
    """A bank of about count candidates chosen by the model.

    Raises fit's ValueErrors."""

def narrowing_count(state: _PreferenceState) -> int:
    """The size of the next phase's bank (6 or 8 after broad, else 3 or 4)."""

class _Advance(_Dispatcher, Protocol):
    def __call__(
        self, state: _PreferenceState, reopen: bool = False
    ) -> Literal["finished", "same_song", "new_song"]:
        """Moves to the next phase or song (same_song, new_song) or reports finished.

        Raises ValueError "Finish the current question or change material before
        changing banks." with a pending question, and "Finish the current choices,
        or review your result now." when the phase is not complete and reopen is
        false."""

advance: _Advance

def detail_pair(
    state: _PreferenceState, ctx: _ListeningContext | None = None
) -> list[_EqCandidate]:
    """The A/B pair [incumbent, challenger] of a detail question.

    Raises fit's ValueErrors."""

class _Validate(_Dispatcher, Protocol):
    def __call__(self, state: _PreferenceState) -> _PreferenceState:
        """The same stored state, checked and migrated; its model cleared.

        Raises ValueError "Unsupported expanded preference engine.", "Invalid
        preference phase.", "Invalid preference history.", "Invalid candidate
        filters.", "Unknown auditioned candidate.", "Unheard preference winner.",
        "Candidate identity mismatch.", "Candidate exceeds exploration envelope.",
        "Invalid song budget." or "Invalid preference menu size."; what Band
        raises for an invalid band passes through."""

validate: _Validate

CURRENT_ENGINE: Final = "sorvel-stable-preferences-1"
ENGINES: Final[
    tuple[Literal["corvane-contextual-preferences-0.5.0"], Literal["sorvel-stable-preferences-1"]]
]

def new_current_state(
    adopted: Any = None, seed: int = 819, foundation: Any = None, hypothesis: Any = None
) -> Any:
    """A new state of the current engine, from corvane.preference_search.

    Raises ImportError when corvane.preference_search is missing."""

def is_current(state: object) -> bool:
    """Whether a state belongs to the current engine (CURRENT_ENGINE)."""

def requested_source(state: object) -> Any:
    """The current engine's requested source; None for this module's states."""

def change_source(state: object) -> Any:
    """The current engine's change of source; None for this module's states."""

def _versioned(name: str, original: Callable[..., Any]) -> Callable[..., Any]:
    """A dispatcher that hands current-engine states to corvane.preference_search."""
