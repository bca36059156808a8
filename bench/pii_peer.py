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


def not_a_subscript(text: str, start: int, end: int) -> bool:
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


def _digit(text: str, i: int) -> bool:
    return 0 <= i < len(text) and "0" <= text[i] <= "9"


def _exponent(text: str, i: int) -> bool:
    return i >= 1 and text[i] in "eE" and _digit(text, i - 1)


def not_inside_a_number(text: str, start: int, end: int) -> bool:
    """False when [start, end) continues a number: after a digit, a decimal
    point after a digit, or an exponent letter (with or without its sign)
    after a digit; or before a digit, or before "." and a digit."""
    if start < len(text) and text[start] == "+" and start >= 1 and _exponent(text, start - 1):
        return False
    if start >= 1:
        before = text[start - 1]
        if _digit(text, start - 1) or (before == "." and _digit(text, start - 2)):
            return False
        if _exponent(text, start - 1) or (before in "+-" and start >= 2 and _exponent(text, start - 2)):
            return False
    if _digit(text, end):
        return False
    return not (end < len(text) and text[end] == "." and _digit(text, end + 1))


def not_a_number_or_path_segment(text: str, start: int, end: int) -> bool:
    if start >= 1 and text[start - 1] == "/":
        return False
    if end < len(text) and text[end] == "/":
        return False
    return not_inside_a_number(text, start, end)


_USERINFO_STOP = set("\t\n\v\f\r /?#@\"'\\")


def not_a_url_password(text: str, start: int, end: int) -> bool:
    """False when the match's "@" closes a URL user info holding a password."""
    at = text.find("@", start)
    if at < 0 or at >= end:
        return True
    q = at
    while q > 0 and text[q - 1] not in _USERINFO_STOP:
        q -= 1
    if q < 4 or text[q - 3:q] != "://":
        return True
    colon = text.find(":", q)
    if colon < 0 or colon + 1 >= at:
        return True
    i = q - 3
    while i > 0 and (text[i - 1].isascii() and (text[i - 1].isalnum() or text[i - 1] in "+.-")):
        if text[i - 1].isalpha():
            return False
        i -= 1
    return True


_PLACEHOLDERS = {"changeme", "change_me", "change-me", "password", "placeholder", "redacted", "undefined",
                 "notasecret", "your_password", "your_api_key", "your-api-key", "yourapikey", "your_secret",
                 "your_token", "secretkey"}


def not_a_placeholder(value: str) -> bool:
    if not value.strip("xX*.-_#"):
        return False
    return not (value.isascii() and value.lower() in _PLACEHOLDERS)


def unsigned_jwt_valid(text: str) -> bool:
    import base64
    import binascii

    header = text.split(".", 1)[0]
    if len(header) % 4 == 1:
        return False
    try:
        raw = base64.urlsafe_b64decode(header + "=" * (-len(header) % 4))
    except (binascii.Error, ValueError):
        return False
    body = raw.strip(b" \t\r\n")
    if not body.startswith(b"{") or not body.endswith(b"}"):
        return False
    return re.search(rb'"alg"[ \t\r\n]*:', raw) is not None


def _phone_plans():
    """Calling codes with the lengths of their national numbers, and the home
    formats, read from libphonenumber's metadata as `phonenumbers` carries it."""
    import phonenumbers
    from phonenumbers import PhoneMetadata

    def lengths(desc):
        return {n for n in desc.possible_length if n > 0} if desc is not None else set()

    codes = {}
    for code, regions in phonenumbers.COUNTRY_CODE_TO_REGION_CODE.items():
        allowed = set()
        for region in regions:
            if region == "001":
                allowed |= lengths(PhoneMetadata.metadata_for_nongeo_region(code).general_desc)
            else:
                meta = PhoneMetadata.metadata_for_region(region)
                allowed |= lengths(meta.fixed_line) | lengths(meta.mobile)
                if not allowed:
                    allowed |= lengths(meta.general_desc)
        codes[str(code)] = allowed
    national = []
    for region, kind, lead, with_prefix in (("JP", "mobile", "", True), ("GB", "mobile", "", True),
                                            ("GB", "fixed_line", "20", True), ("IN", "mobile", "", True),
                                            ("CN", "mobile", "", False)):
        meta = PhoneMetadata.metadata_for_region(region)
        desc = getattr(meta, kind)
        national.append((meta.national_prefix if with_prefix else "", lead, lengths(desc),
                         re.compile(desc.national_number_pattern)))
    return codes, national


_PLANS = None


def _plans():
    global _PLANS
    if _PLANS is None:
        _PLANS = _phone_plans()
    return _PLANS


def international_phone_valid(text: str) -> bool:
    d = "".join(c for c in text if "0" <= c <= "9")
    codes, _ = _plans()
    for n in (1, 2, 3):
        if n < len(d) and d[:n] in codes:
            return len(d) - n in codes[d[:n]]
    return False


def national_phone_valid(text: str) -> bool:
    d = "".join(c for c in text if "0" <= c <= "9")
    _, national = _plans()
    for prefix, lead, lengths, pattern in national:
        if not d.startswith(prefix):
            continue
        nsn = d[len(prefix):]
        if len(nsn) in lengths and nsn.startswith(lead) and pattern.fullmatch(nsn):
            return True
    return False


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


_KEYWORDS = (r"(?:passw(?:or)?d|secret|api[_.-]?(?:key|token)|access[_.-]?key|private[_.-]?key"
             r"|(?:access|auth|refresh|bearer)[_.-]?token)")
_VALUE = (r"(?:@?\\?[\"'])?((?:[^\t\n\v\f\r \"'\\`,;&<$*\[%\(][^\t\n\v\f\r \"'\\`,;&<]"
          r"|\$[^\t\n\v\f\r \"'\\`,;&<{\(A-Za-z_])[^\t\n\v\f\r \"'\\`,;&<]{6,})")

# (pattern, validator, token; None for the card mask[, context test]). A
# pattern with a capture group finds the group; the rest is its setting.
TABLE = [
    (r"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}", None, "[EMAIL]", not_a_url_password),
    (r"(?:\+1[ .-]?)?\(?[2-9][0-9]{2}\)?[ .-][0-9]{3}[ .-][0-9]{4}\b", None, "[PHONE]", not_inside_a_number),
    (r"(?:\+1[ .-]?)?\([2-9][0-9]{2}\)[0-9]{3}[ .-][0-9]{4}\b", None, "[PHONE]", not_inside_a_number),
    (r"\+[1-9](?:[ .-]?[0-9]){6,14}\b", international_phone_valid, "[PHONE]", not_inside_a_number),
    (r"\b[0-9](?:[ -]?[0-9]){10}\b", national_phone_valid, "[PHONE]", not_a_number_or_path_segment),
    (r"\b[0-9](?:[ -]?[0-9]){12,18}\b", luhn_valid, None, not_inside_a_number),
    (r"\b[0-9]{3}-[0-9]{2}-[0-9]{4}\b", ssn_valid, "[SSN]", not_inside_a_number),
    (r"\b[0-9]{1,3}(?:\.[0-9]{1,3}){3,}\b", ipv4_valid, "[IP_ADDRESS]"),
    (r"\b(?:[0-9A-Fa-f]{1,4}:){2,}[0-9A-Fa-f:]*[0-9A-Fa-f]\b", ipv6_valid, "[IP_ADDRESS]"),
    (r"\b(?:[0-9A-Fa-f]{1,4}:)+:[0-9A-Fa-f:.]*[0-9A-Fa-f]\b", ipv6_compressed_valid, "[IP_ADDRESS]",
     not_a_subscript),
    (r"::(?:[Ff]{4}:)?[0-9]{1,3}(?:\.[0-9]{1,3}){3}\b", ipv6_valid, "[IP_ADDRESS]"),
    (r"\[[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*\]", ipv6_bracketed_valid, "[IP_ADDRESS]", not_a_subscript),
    (r"\b[0-9]{9}\b", aba_valid, "[BANK_ROUTING]", not_inside_a_number),
    (r"\b[A-Z]{2}[0-9]{2}[A-Z0-9]{11,30}\b", iban_valid, "[IBAN]", not_inside_a_number),
    (r"\b[A-Z]{2}[0-9]{2}(?: [A-Z0-9]{4}){1,7} [A-Z0-9]{1,4}\b", iban_print_valid, "[IBAN]",
     not_inside_a_number),
    (r"\bsk-[A-Za-z0-9_-]{16,}", None, "[SECRET]"),
    (r"\b[rs]k_(?:live|test)_[0-9A-Za-z]{24,}", None, "[SECRET]"),
    (r"\bAKIA[0-9A-Z]{16}\b", None, "[SECRET]"),
    (r"\bASIA[0-9A-Z]{16}\b", None, "[SECRET]"),
    (r"\bA(?:3T[A-Z0-9]|BIA|CCA)[0-9A-Z]{16}\b", None, "[SECRET]"),
    (r"\bgh[pousr]_[A-Za-z0-9]{36}\b", None, "[SECRET]"),
    (r"\bgithub_pat_[A-Za-z0-9]{22}_[A-Za-z0-9]{59}\b", None, "[SECRET]"),
    (r"\bglpat-[A-Za-z0-9_-]{20,}", None, "[SECRET]"),
    (r"\bgl(?:dt|soat|rt|ptt)-[A-Za-z0-9_-]{20,}", None, "[SECRET]"),
    (r"\bGR1348941[A-Za-z0-9_-]{20,}", None, "[SECRET]"),
    (r"\bxox[abposre]-[A-Za-z0-9-]{10,}", None, "[SECRET]"),
    (r"\bhttps://hooks\.slack\.com/services/T[A-Za-z0-9]{6,}/B[A-Za-z0-9]{6,}/[A-Za-z0-9]{16,}", None,
     "[SECRET]"),
    (r"\bAIza[0-9A-Za-z_-]{35}\b", None, "[SECRET]"),
    (r"\bya29\.[0-9A-Za-z_-]{20,}", None, "[SECRET]"),
    (r"\bhf_[A-Za-z0-9]{34}\b", None, "[SECRET]"),
    (r"\bnpm_[A-Za-z0-9]{36}\b", None, "[SECRET]"),
    (r"\bpypi-AgEI[A-Za-z0-9_-]{50,}", None, "[SECRET]"),
    (r"\beyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*", None, "[SECRET]"),
    (r"\beyJ[A-Za-z0-9_]+\.eyJ[A-Za-z0-9_-]+", unsigned_jwt_valid, "[SECRET]"),
    (r"(?i)\bbearer\s+[A-Za-z0-9._~+/-]{16,}=*", None, "[SECRET]"),
    (r"(?i)" + _KEYWORDS + r"[A-Za-z0-9_]*[\\\"'\[\]]{0,3}[ \t]*(?:=>|:=|=|:)[ \t]*" + _VALUE,
     not_a_placeholder, "[SECRET]"),
    (r"[A-Z0-9_]*_TOKEN[\\\"'\[\]]{0,3}[ \t]*(?:=>|:=|=|:)[ \t]*" + _VALUE, not_a_placeholder, "[SECRET]"),
    (r"(?i)--[A-Za-z0-9_.-]*" + _KEYWORDS + r"[ \t]+" + _VALUE, not_a_placeholder, "[SECRET]"),
    (r"[A-Za-z][A-Za-z0-9+.-]*://[^\t\n\v\f\r /?#@\"'\\:]*:([^\t\n\v\f\r /?#@\"'\\]+)@", None, "[SECRET]"),
    (r"(?i);[ \t]*(?:AccountKey|SharedAccessKey|Password|Pwd)[ \t]*=[ \t]*(\{[^}\r\n\"\\]*\}|[^\t\n\v\f\r ;\"'\\`]+)",
     None, "[SECRET]"),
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
        s, e = m.span(1) if rx.groups else m.span()
        matched = text[s:e]
        if (context is None or context(text, s, e)) and (valid is None or valid(matched)):
            findings.append((s, e, apply(token, matched)))
            pos = max(e, pos + 1)
            continue
        if token is None:  # the card row shrinks a rejected match
            cut = _shrink(text, s, e, valid)
            if cut is not None and (context is None or context(text, s, cut)):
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
