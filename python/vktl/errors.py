"""Exceptions for the library's return codes, and the codes by name.

Every nonzero code becomes one exception carrying the code, the operation
that gave it and the library's own words for it (from vktl_strerror, the
library's one table of meanings; a library without it gives the number only):

    ReaderError            any failure; .code, .operation, .words
      LinkTimeout          -17: the reader did not answer, or its reply broke off
      CardError            1..255: a status of the reader or tag; .status
      ArgumentError        -48: an argument refused, by the library or before
                           anything was sent (also a ValueError)
"""
from __future__ import annotations

from . import _exports
from ._codes import Code
from ._library import LibraryNotFound

__all__ = ["ArgumentError", "CardError", "Code", "LinkTimeout", "ReaderError", "check", "error_for", "value_words",
           "words"]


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
    error code. .status is that byte."""

    @property
    def status(self) -> int:
        return self.code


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
