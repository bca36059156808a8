"""Capture configuration: one frozen record, built once from the caller's
arguments, then OpenTelemetry's environment variables, then defaults.

The variables are the ones every OpenTelemetry SDK reads, so a user who has
already pointed an SDK at a receiver has nothing new to learn. Export is
always OTLP/HTTP with protobuf; a variable asking for another protocol is
reported (once, on stderr) and otherwise ignored.
"""
from __future__ import annotations

import json
import os
import sys
import urllib.parse
from collections.abc import Mapping
from dataclasses import dataclass
from typing import IO

from nimbet_sdk import _nimbet_native as native

_TRACES_PATH = "/v1/traces"
DEFAULT_OUT_DIR = "nimbet-traces"
DEFAULT_SERVICE_NAME = "unknown_service:python"
PII_MODES = ("mask", "off")
_PROTOCOL = "http/protobuf"
# Our own variables carry what OTEL_* cannot (masking, the output folder,
# limits) from `nimbet run` to the Python children it starts.
ENV_PII_MODE = "NIMBET_PII_MODE"
ENV_OUT_DIR = "NIMBET_OUT_DIR"
ENV_LIMITS = "NIMBET_LIMITS"
# Set in children whose parent already printed the configuration warnings.
ENV_WARNED = "NIMBET_WARNINGS_REPORTED"


@dataclass(frozen=True)
class Config:
    endpoint: str | None
    headers: tuple[tuple[str, str], ...]
    service_name: str
    resource_attributes: tuple[tuple[str, str], ...]
    pii_mode: str
    limits: native.Limits
    out_dir: str
    disabled: bool
    warnings: tuple[str, ...]


def traces_url(url: str) -> str:
    """A receiver's trace endpoint: a bare base URL gets the standard path."""
    parts = urllib.parse.urlsplit(url)
    if parts.path in ("", "/"):
        return urllib.parse.urlunsplit(parts._replace(path=_TRACES_PATH))
    return url


def _signal_url(base: str) -> str:
    # OTEL_EXPORTER_OTLP_ENDPOINT is a base for every signal: the path is
    # appended to whatever path it has, never substituted.
    parts = urllib.parse.urlsplit(base)
    return urllib.parse.urlunsplit(parts._replace(path=parts.path.rstrip("/") + _TRACES_PATH))


def parse_pairs(text: str, what: str, warnings: list[str]) -> tuple[tuple[str, str], ...]:
    """A W3C-baggage-style list, "k1=v1,k2=v2", values percent-encoded.
    Malformed members are skipped with a warning, as the OpenTelemetry SDKs do."""
    pairs: list[tuple[str, str]] = []
    for member in text.split(","):
        if not member.strip():
            continue
        # Baggage members may carry ";property" metadata, which has no meaning here.
        key, equals, value = member.split(";", 1)[0].partition("=")
        key = key.strip()
        if not equals or not key:
            warnings.append(f"nimbet: ignoring malformed {what} member {member.strip()!r}")
            continue
        pairs.append((urllib.parse.unquote(key), urllib.parse.unquote(value.strip())))
    return tuple(pairs)


def _format_pairs(pairs: tuple[tuple[str, str], ...]) -> str:
    return ",".join(f"{urllib.parse.quote(k, safe='')}={urllib.parse.quote(v, safe='')}"
                    for k, v in pairs)


def _limits_from(text: str, warnings: list[str]) -> native.Limits:
    try:
        fields = json.loads(text)
        return native.Limits(**fields)
    except (ValueError, TypeError) as e:
        warnings.append(f"nimbet: ignoring {ENV_LIMITS}: {e}")
        return native.Limits()


def _limits_text(limits: native.Limits) -> str:
    defaults = native.limits_defaults()
    changed = {k: getattr(limits, k) for k, v in defaults.items() if getattr(limits, k) != v}
    return json.dumps(changed, sort_keys=True)


def load(otlp_endpoint: str | None = None, *, service_name: str | None = None,
         pii_mode: str | None = "mask", limits: native.Limits | None = None,
         out_dir: str | None = None, environ: Mapping[str, str] | None = None) -> Config:
    """The configuration: arguments win, then the environment, then defaults.
    `pii_mode=None` defers to the environment `nimbet run` passes its children.
    Never raises for bad environment values: each becomes a warning."""
    env = os.environ if environ is None else environ
    warnings: list[str] = []

    def get(name: str) -> str:
        return env.get(name, "").strip()

    if otlp_endpoint:
        endpoint: str | None = traces_url(otlp_endpoint)
    elif get("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"):
        endpoint = get("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT")
    elif get("OTEL_EXPORTER_OTLP_ENDPOINT"):
        endpoint = _signal_url(get("OTEL_EXPORTER_OTLP_ENDPOINT"))
    else:
        endpoint = None
    if endpoint is not None and urllib.parse.urlsplit(endpoint).scheme not in ("http", "https"):
        warnings.append(f"nimbet: the OTLP endpoint {endpoint!r} is not an http(s) URL; "
                        "writing traces to a folder instead")
        endpoint = None

    # The signal-specific list replaces the general one rather than merging
    # with it, as in the OpenTelemetry SDKs.
    header_text = get("OTEL_EXPORTER_OTLP_TRACES_HEADERS") or get("OTEL_EXPORTER_OTLP_HEADERS")
    headers = parse_pairs(header_text, "OTLP header", warnings)

    protocol_var = ("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL" if get("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL")
                    else "OTEL_EXPORTER_OTLP_PROTOCOL")
    protocol = get(protocol_var)
    if protocol and protocol.lower() != _PROTOCOL:
        warnings.append(f"nimbet: {protocol_var}={protocol} is not supported; "
                        f"exporting OTLP over HTTP with protobuf ({_PROTOCOL})")

    resource = parse_pairs(get("OTEL_RESOURCE_ATTRIBUTES"), "OTEL_RESOURCE_ATTRIBUTES", warnings)
    # OTEL_SERVICE_NAME wins over a service.name in the resource attributes.
    name = (service_name or get("OTEL_SERVICE_NAME")
            or next((v for k, v in resource if k == "service.name" and v), DEFAULT_SERVICE_NAME))
    resource = tuple((k, v) for k, v in resource if k != "service.name")

    mode = pii_mode if pii_mode is not None else (get(ENV_PII_MODE) or "mask")
    if mode not in PII_MODES:
        warnings.append(f"nimbet: unknown PII mode {mode!r}; masking personal data")
        mode = "mask"

    if limits is None:
        limits = _limits_from(get(ENV_LIMITS), warnings) if get(ENV_LIMITS) else native.Limits()

    folder = out_dir or get(ENV_OUT_DIR) or DEFAULT_OUT_DIR
    # Children may change directory before they export: fix the folder now.
    folder = os.path.abspath(folder)

    disabled = get("OTEL_SDK_DISABLED").lower() == "true"
    return Config(endpoint, headers, name, resource, mode, limits, folder, disabled,
                  tuple(warnings))


def to_environ(config: Config) -> dict[str, str]:
    """The variables that make `load()` in a child process give this same
    configuration (arguments of the parent included)."""
    env = {
        "OTEL_SERVICE_NAME": config.service_name,
        "OTEL_RESOURCE_ATTRIBUTES": _format_pairs(config.resource_attributes),
        "OTEL_EXPORTER_OTLP_TRACES_HEADERS": _format_pairs(config.headers),
        "OTEL_SDK_DISABLED": "true" if config.disabled else "false",
        ENV_PII_MODE: config.pii_mode,
        ENV_OUT_DIR: config.out_dir,
        ENV_LIMITS: _limits_text(config.limits),
    }
    if config.endpoint:
        env["OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"] = config.endpoint
    if config.warnings:
        env[ENV_WARNED] = "1"
    return env


_reported: set[str] = set()


def report_warnings(config: Config, stream: IO[str] | None = None,
                    environ: Mapping[str, str] | None = None) -> None:
    """Prints each configuration warning once per process tree, on stderr."""
    env = os.environ if environ is None else environ
    if env.get(ENV_WARNED) == "1":
        return
    out = stream or sys.stderr
    for warning in config.warnings:
        if warning in _reported:
            continue
        _reported.add(warning)
        try:
            print(warning, file=out)
        except (OSError, ValueError):
            pass
