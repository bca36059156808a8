"""The PII masker written the way a Python user would: the module's
patterns compiled with the standard `re` module, the same validators in Python,
and the same scan: every row searches the whole text, a rejected match resumes
one character after its start, a rejected card match tries its shorter digit
groups, and the findings are merged in one pass (longer first at equal starts,
table order at equal spans).

Python's `re` on str is Unicode-aware for `\\b` and `\\s`, like the module.
"""
from __future__ import annotations

import re


def digits_of(text: str) -> list[int]:
    return [ord(c) - 48 for c in text if "0" <= c <= "9"]


def luhn_valid(text: str) -> bool:
    d = digits_of(text)
    if not 13 <= len(d) <= 19:
        return False
    total = 0
    for i, v in enumerate(reversed(d)):
        if i % 2 == 1:
            v *= 2
            if v > 9:
                v -= 9
        total += v
    return total % 10 == 0


def ssn_valid(text: str) -> bool:
    if len(text) != 11 or text[3] != "-" or text[6] != "-":
        return False
    area, group, serial = text[:3], text[4:6], text[7:]
    if not (area + group + serial).isascii() or not (area + group + serial).isdigit():
        return False
    return area not in ("000", "666") and area[0] != "9" and group != "00" and serial != "0000"


_OCTET = re.compile(r"(?:0|[1-9][0-9]{0,2})")


def ipv4_valid(text: str) -> bool:
    if len(text.encode()) > 15:
        return False
    fields = text.split(".")
    if len(fields) != 4:
        return False
    return all(_OCTET.fullmatch(f) and int(f) <= 255 for f in fields)


_HEX = set("0123456789abcdefABCDEF")


def _ipv6_groups(part: str, may_end_with_ipv4: bool) -> int:
    if not part:
        return 0
    fields = part.split(":")
    groups = 0
    for i, f in enumerate(fields):
        if i == len(fields) - 1 and may_end_with_ipv4 and "." in f:
            return groups + 2 if ipv4_valid(f) else -1
        if not 1 <= len(f) <= 4 or not set(f) <= _HEX:
            return -1
        groups += 1
    return groups


def ipv6_valid(text: str) -> bool:
    if not text or len(text.encode()) > 45:
        return False
    gap = text.find("::")
    if gap < 0:
        return _ipv6_groups(text, True) == 8
    if text.find("::", gap + 1) >= 0:
        return False
    head, tail = _ipv6_groups(text[:gap], False), _ipv6_groups(text[gap + 2:], True)
    return head >= 0 and tail >= 0 and head + tail <= 7


def ipv6_compressed_valid(text: str) -> bool:
    return ipv6_valid(text) and any("0" <= c <= "9" for c in text)


def ipv6_bracketed_valid(text: str) -> bool:
    return len(text) >= 2 and text[0] == "[" and text[-1] == "]" and ipv6_valid(text[1:-1])


def not_a_subscript(text: str, start: int) -> bool:
    """False for an index or slice: "[" at or just before the match, after a
    word character, ")", "]" or "}"."""
    open_at = start
    if start >= len(text) or text[start] != "[":
        if start == 0 or text[start - 1] != "[":
            return True
        open_at = start - 1
    if open_at == 0:
        return True
    before = text[open_at - 1]
    return not (before.isascii() and (before.isalnum() or before == "_") or before in ")]}"
                or not before.isascii())


def aba_valid(text: str) -> bool:
    d = digits_of(text)
    if len(d) != 9 or not any(d):
        return False
    return (3 * (d[0] + d[3] + d[6]) + 7 * (d[1] + d[4] + d[7]) + d[2] + d[5] + d[8]) % 10 == 0


def iban_valid(text: str) -> bool:
    r = 0
    for c in text[4:] + text[:4]:
        if "0" <= c <= "9":
            r = (r * 10 + ord(c) - 48) % 97
        elif "A" <= c <= "Z":
            r = (r * 100 + ord(c) - 55) % 97
        else:
            return False
    return r == 1


def iban_print_valid(text: str) -> bool:
    compact = text.replace(" ", "")
    return 15 <= len(compact) <= 34 and iban_valid(compact)


# (pattern, validator, token; None for the card mask[, context test])
TABLE = [
    (r"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}", None, "[EMAIL]"),
    (r"(?:\+1[ .-]?)?\(?[2-9][0-9]{2}\)?[ .-][0-9]{3}[ .-][0-9]{4}\b", None, "[PHONE]"),
    (r"(?:\+1[ .-]?)?\([2-9][0-9]{2}\)[0-9]{3}[ .-][0-9]{4}\b", None, "[PHONE]"),
    (r"\b[0-9](?:[ -]?[0-9]){12,18}\b", luhn_valid, None),
    (r"\b[0-9]{3}-[0-9]{2}-[0-9]{4}\b", ssn_valid, "[SSN]"),
    (r"\b[0-9]{1,3}(?:\.[0-9]{1,3}){3,}\b", ipv4_valid, "[IP_ADDRESS]"),
    (r"\b(?:[0-9A-Fa-f]{1,4}:){2,}[0-9A-Fa-f:]*[0-9A-Fa-f]\b", ipv6_valid, "[IP_ADDRESS]"),
    (r"\b(?:[0-9A-Fa-f]{1,4}:)+:[0-9A-Fa-f:.]*[0-9A-Fa-f]\b", ipv6_compressed_valid, "[IP_ADDRESS]",
     not_a_subscript),
    (r"::(?:[Ff]{4}:)?[0-9]{1,3}(?:\.[0-9]{1,3}){3}\b", ipv6_valid, "[IP_ADDRESS]"),
    (r"\[[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*\]", ipv6_bracketed_valid, "[IP_ADDRESS]", not_a_subscript),
    (r"\b[0-9]{9}\b", aba_valid, "[BANK_ROUTING]"),
    (r"\b[A-Z]{2}[0-9]{2}[A-Z0-9]{11,30}\b", iban_valid, "[IBAN]"),
    (r"\b[A-Z]{2}[0-9]{2}(?: [A-Z0-9]{4}){1,7} [A-Z0-9]{1,4}\b", iban_print_valid, "[IBAN]"),
    (r"\bsk-[A-Za-z0-9_-]{16,}", None, "[SECRET]"),
    (r"\b[rs]k_(?:live|test)_[0-9A-Za-z]{24,}", None, "[SECRET]"),
    (r"\bAKIA[0-9A-Z]{16}\b", None, "[SECRET]"),
    (r"\bASIA[0-9A-Z]{16}\b", None, "[SECRET]"),
    (r"\bgh[pousr]_[A-Za-z0-9]{36}\b", None, "[SECRET]"),
    (r"\bgithub_pat_[A-Za-z0-9]{22}_[A-Za-z0-9]{59}\b", None, "[SECRET]"),
    (r"\bglpat-[A-Za-z0-9_-]{20,}", None, "[SECRET]"),
    (r"\bxox[abposre]-[A-Za-z0-9-]{10,}", None, "[SECRET]"),
    (r"\bhttps://hooks\.slack\.com/services/T[A-Za-z0-9]{6,}/B[A-Za-z0-9]{6,}/[A-Za-z0-9]{16,}", None,
     "[SECRET]"),
    (r"\bAIza[0-9A-Za-z_-]{35}\b", None, "[SECRET]"),
    (r"\bya29\.[0-9A-Za-z_-]{20,}", None, "[SECRET]"),
    (r"\bhf_[A-Za-z0-9]{34}\b", None, "[SECRET]"),
    (r"\bnpm_[A-Za-z0-9]{36}\b", None, "[SECRET]"),
    (r"\bpypi-AgEI[A-Za-z0-9_-]{50,}", None, "[SECRET]"),
    (r"\beyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*", None, "[SECRET]"),
    (r"(?i)\bbearer\s+[A-Za-z0-9._~+/-]{16,}=*", None, "[SECRET]"),
    (r"(?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----", None, "[SECRET]"),
    (r'-----BEGIN [A-Z ]*PRIVATE KEY-----(?:[^"-]|-{1,4}[^"-])*', None, "[SECRET]"),
]
ROWS = [(re.compile(row[0]),) + row[1:] for row in TABLE]


def apply(token, matched: str) -> str:
    if token is not None:
        return token
    d = "".join(c for c in matched if "0" <= c <= "9")
    return "****-****-****-" + d[-4:]


def _shrink(text: str, start: int, end: int, valid) -> int | None:
    e = end - 1
    while start + 1 < e:
        if "0" <= text[e - 1] <= "9" and not "0" <= text[e] <= "9":
            if len(digits_of(text[start:e])) < 13:
                return None
            if valid(text[start:e]):
                return e
        e -= 1
    return None


def scan_row(row, text: str, findings: list) -> None:
    rx, valid, token = row[:3]
    context = row[3] if len(row) > 3 else None
    pos, n = 0, len(text)
    while pos < n:
        m = rx.search(text, pos)
        if m is None:
            return
        s, e = m.span()
        matched = m.group()
        if (valid is None or valid(matched)) and (context is None or context(text, s)):
            findings.append((s, e, apply(token, matched)))
            pos = max(e, pos + 1)
            continue
        if token is None:  # the card row shrinks a rejected match
            cut = _shrink(text, s, e, valid)
            if cut is not None:
                findings.append((s, cut, apply(token, text[s:cut])))
                pos = max(cut, pos + 1)
                continue
        pos = max(s + 1, pos + 1)


def mask_text(text: str, rows=ROWS) -> str | None:
    """The masked text, or None when nothing was found."""
    findings: list = []
    for row in rows:
        scan_row(row, text, findings)
    if not findings:
        return None
    findings.sort(key=lambda f: (f[0], -f[1]))
    out = []
    copied = 0
    for s, e, rep in findings:
        if s >= copied:
            out.append(text[copied:s])
            out.append(rep)
            copied = e
        elif e > copied:
            out.append(rep)
            copied = e
    out.append(text[copied:])
    return "".join(out)
