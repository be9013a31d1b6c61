"""Exceptions for the library's return codes, and the codes by name.

Every nonzero code becomes one exception carrying the code, the operation
that gave it and the library's own words for it (from vktl_strerror, the
library's one table of meanings; a library without it gives the number only):

    ReaderError            any failure; .code, .operation, .words
      LinkTimeout          -17: the reader did not answer, or its reply broke off
      CardError            1..255: a status of the reader or tag; .status
        CardKindError      a card of another kind than the operation needs; .sak
      ArgumentError        -48: an argument refused, by the library or before
                           anything was sent (also a ValueError)
"""
from __future__ import annotations

import enum

from . import _exports
from ._codes import Code
from ._library import LibraryNotFound

__all__ = ["ArgumentError", "CardError", "CardKindError", "Code", "Hint", "LinkTimeout", "ReaderError", "check",
           "error_for", "explain", "hint_for", "value_words", "words"]


def words(code: int) -> str:
    """The library's words for `code`, or "" when the library has none to give."""
    from . import raw

    try:
        if not raw.has("vktl_strerror"):
            return ""
        text = raw.vktl_strerror(code)
    except LibraryNotFound:
        return ""
    return str(text.decode("utf-8", "replace")) if text else ""


def value_words(kind: str, value: int) -> str:
    """The library's words for a value of `kind` (a VKTL_TEXT_* name without
    its prefix, e.g. "CARD_ISO7816" for an APDU status word), or ""."""
    from . import raw

    kinds = dict(_exports.TEXT_KINDS)
    if kind not in kinds:
        return ""
    try:
        if not raw.has("vktl_status_text"):
            return ""
        text = raw.vktl_status_text(kinds[kind], value)
    except LibraryNotFound:
        return ""
    return str(text.decode("utf-8", "replace")) if text else ""


class ReaderError(Exception):
    """A call failed. .code is the library's result, .operation the export or
    step that gave it, .words the library's meaning of the code."""

    def __init__(self, code: int, operation: str = "", message: str | None = None) -> None:
        if int(code) == 0:
            raise ValueError("a ReaderError needs a nonzero code: 0 is success")
        self.code = int(code)
        self.operation = operation
        self.words = words(self.code) if message is None else message
        text = self.words or f"failed with code {self.code}"
        if message is None and self.words:
            text = f"{self.words} ({self.code})"
        super().__init__(f"{operation}: {text}" if operation else text)


class LinkTimeout(ReaderError, TimeoutError):
    """The reader did not answer in time, or its reply broke off (-17)."""


class CardError(ReaderError):
    """The reader (or the card or tag through it) answered with a status
    1..255: no card in the field, a wrong key, a refused block, an ISO 15693
    error code. .status is that byte; .words say it as vktl does, with the
    hint (.hint, "" for none) of what it may mean in that step."""

    def __init__(self, code: int, operation: str = "", message: str | None = None, hint: str = "") -> None:
        super().__init__(code, operation, message)
        self.hint = hint

    @property
    def status(self) -> int:
        return self.code


class CardKindError(CardError):
    """The card in the field answered, but is of another kind than the
    operation needs (a CPU card offered to reader.mifare, a MIFARE Classic
    card to reader.iso14443). .sak is its SAK; .code the reader's status, or
    where the reader gave none NO_CARD_OF_KIND (4, the reader's "no card"):
    no card of the kind needed answered."""

    NO_CARD_OF_KIND = 4

    def __init__(self, sak: int, operation: str, message: str, code: int = NO_CARD_OF_KIND) -> None:
        super().__init__(code, operation, message)
        self.sak = sak


class Hint(enum.Enum):
    """What a refusal in a step may mean, as vktl's hints say it."""

    NONE = ""
    CARD = "no card in the field?"
    AUTH = "wrong key, key type or sector?"
    TAG = "no tag in the field?"
    TAG_ANSWER = "no tag in the field? (writes and locks need its password first)"
    VICINITY = "vicinity"
    VICINITY_ANY = "no tag, or several tags, in the field? Name the tag by its UID"


_CARD_STEPS = {"rf_request", "rf_request_std", "rf_anticoll", "rf_select", "rf_card", "rf_anticoll_level",
               "rf_select_2", "rf_pro_rst", "rf_requestb", "rf_cpu_rst"}
_AUTH_STEPS = {"rf_authentication", "rf_authentication_key", "rf_authentication_2", "at080_authen"}
# ISO 15693 exports whose first argument is the request flags (select 0x01, address 0x02).
_VICINITY_STEPS = {"rf_inventory", "rf_reset_to_ready", "rf_get_sysinfo", "rf_read_mulblock", "rf_write_mulblock",
                   "rf_write_single_block", "rf_lock_block", "rf_write_AFI", "rf_lock_AFI", "rf_write_DSFID",
                   "rf_lock_DSFID", "rf_set_EAS", "rf_clear_EAS", "rf_lock_EAS", "rf_alarm_EAS",
                   "rf_inventory_read", "rf_fast_inventory_read"}


def hint_for(operation: str, args: tuple[object, ...] = ()) -> Hint:
    """The hint vktl gives for a refusal of this export called with these
    arguments (the handle left out)."""
    if operation in _CARD_STEPS:
        return Hint.CARD
    if operation in _AUTH_STEPS:
        return Hint.AUTH
    if operation.startswith(("srix4k_", "at080_")):
        return Hint.TAG
    if operation.startswith("at88rf020_"):
        return Hint.TAG_ANSWER
    if operation.startswith("rf_icode_"):
        return Hint.VICINITY_ANY
    if operation in ("rf_select_uid", "rf_stay_quiet"):
        return Hint.VICINITY
    if operation in _VICINITY_STEPS:
        flags = args[0] if args and isinstance(args[0], int) else 0
        return Hint.VICINITY if flags & 0x03 or operation == "rf_inventory" else Hint.VICINITY_ANY
    return Hint.NONE


def _with_hint(text: str, hint: Hint) -> str:
    return f"{text}; {hint.value}" if hint.value and hint is not Hint.VICINITY else text


def explain(code: int, hint: Hint = Hint.NONE, simulated: bool = False) -> str:
    """vktl's words for a reader's status `code` (1..255) in a step with this
    hint; `simulated`: the reader is vktl's simulated one, whose statuses
    have documented words."""
    status = f"0x{code:02X}"
    if hint in (Hint.VICINITY, Hint.VICINITY_ANY):
        iso = value_words("TAG_ISO15693", code)
        if simulated:
            air = value_words("SIM_VICINITY", code)
            if air:
                return f"{air} (the simulated reader's status {status})"
            if iso:
                return f"the tag refused: {iso} (ISO 15693 error {status})"
            sim = value_words("SIM_STATUS", code)
            if sim:
                return f"the reader refused: {sim} (the simulated reader's status {status})"
            return f"the reader refused (status {status})"
        if iso:
            return _with_hint(f"the tag or the reader refused (code {status}; as the tag's ISO 15693 error: {iso})", hint)
        return _with_hint(f"the reader refused (status {status})", hint)
    if hint is Hint.TAG_ANSWER:
        return _with_hint(f"the tag or the reader refused (status {status})", hint)
    if simulated:
        sim = value_words("SIM_STATUS", code)
        if sim:
            return _with_hint(f"the reader refused: {sim} (the simulated reader's status {status})", hint)
    return _with_hint(f"the reader refused (status {status})", hint)


class ArgumentError(ReaderError, ValueError):
    """An argument out of range or malformed (-48). Raised by the library, or
    by this package before anything is sent."""

    def __init__(self, message: str | None = None, operation: str = "", code: int = Code.ARG) -> None:
        super().__init__(code, operation, message)


def error_for(code: int, operation: str = "") -> ReaderError:
    """The exception that stands for a nonzero `code`."""
    if code == Code.TIMEOUT:
        return LinkTimeout(code, operation)
    if code == Code.ARG:
        return ArgumentError(None, operation)
    if code > 0:
        return CardError(code, operation)
    return ReaderError(code, operation)


def check(code: int, operation: str) -> int:
    """Returns a zero `code`; raises the exception standing for any other."""
    if code != 0:
        raise error_for(code, operation)
    return code
