"""What the inspector hides before it prints: credentials always (unless the
user asks for them), personal data on request through the module's own PII
engine, so the inspector and the exporter agree on what is masked."""
from __future__ import annotations

import re
from collections.abc import Callable
from typing import Any
from urllib.parse import unquote_plus

from nimbet_sdk._host import mask_texts

Record = dict[str, Any]

# Headers that carry credentials whatever their value looks like.
CREDENTIAL_HEADERS = frozenset({
    "authorization", "proxy-authorization", "cookie", "set-cookie", "x-api-key", "api-key",
    "x-goog-api-key"})
# A header or query parameter whose name has one of these as a word part
# (X-Auth-Token, x-amz-security-token, api_key, access_token) is a credential too.
_CREDENTIAL_WORDS = frozenset({"token", "secret", "key"})
# Values with a leading authentication scheme keep it ("Bearer", "Basic", ...).
_SCHEME_HEADERS = frozenset({"authorization", "proxy-authorization"})
_WORD_SPLIT = re.compile(r"[^a-z0-9]+")
# A hint shows this many leading characters, and only of values long enough
# that they give nothing useful away (a vendor prefix such as "sk-").
_HINT_PREFIX = 3
_HINT_MIN_LENGTH = 16
# Record keys whose text is the capture's structure, never content.
_STRUCTURAL_KEYS = frozenset({"type", "protocol", "kind", "opcode", "version"})


def is_credential_name(name: str) -> bool:
    lowered = name.lower()
    if lowered in CREDENTIAL_HEADERS:
        return True
    return not _CREDENTIAL_WORDS.isdisjoint(_WORD_SPLIT.split(lowered))


def hint(secret: str) -> str:
    """A short, non-reversible stand-in that still tells different values apart."""
    prefix = secret[:_HINT_PREFIX] if len(secret) >= _HINT_MIN_LENGTH else ""
    return f"{prefix}…[masked, {len(secret)} chars]"


def mask_header(name: str, value: str) -> str:
    if not is_credential_name(name):
        return value
    if name.lower() in _SCHEME_HEADERS:
        scheme, space, credential = value.strip().partition(" ")
        if space:
            return f"{scheme} {hint(credential.strip())}"
    return hint(value)


def mask_query(target: str) -> str:
    """A request target or URL with the values of credential parameters hidden."""
    path, question, query = target.partition("?")
    if not question:
        return target
    parts = []
    for item in query.split("&"):
        name, equals, value = item.partition("=")
        if equals and value and is_credential_name(unquote_plus(name)):
            item = f"{name}={hint(unquote_plus(value))}"
        parts.append(item)
    return f"{path}?{'&'.join(parts)}"


def hide_credentials(record: Record) -> Record:
    """`record` with credential headers and query parameters masked."""
    changes: Record = {}
    if record.get("headers"):
        changes["headers"] = [[name, mask_header(name, value)] for name, value in record["headers"]]
    for key in ("path", "url"):
        if isinstance(record.get(key), str):
            changes[key] = mask_query(record[key])
    return {**record, **changes} if changes else record


def mask_personal_data(record: Record) -> Record:
    """`record` with every text (strings, and byte strings that are UTF-8)
    through the PII engine in one call; header names, structural fields and
    bytes that are not UTF-8 stay as they are, as in the exporter."""
    texts: list[str] = []

    def collect(value: Any, key: str | None) -> Any:
        # Returns a placeholder that `rebuild` swaps for the masked text.
        if isinstance(value, str) and key not in _STRUCTURAL_KEYS:
            texts.append(value)
            return _Slot(len(texts) - 1, False)
        if isinstance(value, bytes):
            try:
                texts.append(value.decode("utf-8"))
            except UnicodeDecodeError:
                return value
            return _Slot(len(texts) - 1, True)
        if isinstance(value, dict):
            return {k: collect(v, k) for k, v in value.items()}
        if isinstance(value, list):
            if key == "headers":
                return [[name, collect(v, None)] for name, v in value]
            return [collect(v, None) for v in value]
        return value

    shaped = collect(record, None)
    if not texts:
        return record
    masked = mask_texts(texts)

    def rebuild(value: Any) -> Any:
        if isinstance(value, _Slot):
            text = masked[value.index]
            return text.encode("utf-8") if value.as_bytes else text
        if isinstance(value, dict):
            return {k: rebuild(v) for k, v in value.items()}
        if isinstance(value, list):
            return [rebuild(v) for v in value]
        return value

    result: Record = rebuild(shaped)
    return result


class _Slot:
    __slots__ = ("index", "as_bytes")

    def __init__(self, index: int, as_bytes: bool) -> None:
        self.index = index
        self.as_bytes = as_bytes


def redactor(show_secrets: bool, mask: bool) -> Callable[[Record], Record]:
    """The record filter for the chosen options."""
    def apply(record: Record) -> Record:
        if not show_secrets:
            record = hide_credentials(record)
        if mask:
            record = mask_personal_data(record)
        return record
    return apply
