import pytest

DEFAULTS = {
    "max_headers": 96, "max_body_bytes": 33554432, "max_opaque_body_bytes": 262144,
    "max_stream_buffer_bytes": 16777216, "max_decoded_bytes": 8388608, "max_streams": 1024,
    "max_ws_frame_bytes": 1048576, "ws_sample_bytes": 65536, "max_connections": 4096,
    "max_sessions": 512, "max_session_entries": 256, "max_units": 512,
    "max_entries_per_unit": 256, "mcp_sniff_bytes": 8192, "max_buffer_spans": 2048,
    "max_buffer_bytes": 67108864, "replay_buffer_size": 100,
    "max_otel_bridge_body_bytes": 4194304, "max_otel_bridge_spans_per_session": 2048,
    "zstd_level": 3, "max_otlp_attribute_bytes": 1048576, "max_otlp_request_bytes": 4194304,
    "max_link_targets": 256,
}


def test_defaults_dict_order_values_and_freshness(native):
    d = native.limits_defaults()
    assert list(d.items()) == list(DEFAULTS.items())
    d["max_headers"] = 1
    assert native.limits_defaults()["max_headers"] == 96
    assert native.limits_defaults.__doc__ == (
        "The core's default limits as a plain dict. The Python mirror asserts key\n"
        "parity against this so a new limit cannot be added without mirroring it."
    )


def test_class_surface(native):
    L = native.Limits
    assert L.__doc__ == "Python-visible resource limits. Unspecified fields keep the core default."
    assert L.__text_signature__ == "(" + ", ".join(f"{k}=None" for k in DEFAULTS) + ")"
    assert [n for n in vars(L) if not n.startswith("__")] == list(DEFAULTS)


def test_construction(native):
    L = native.Limits
    for limits in (L(), L(*([None] * 23))):
        assert {k: getattr(limits, k) for k in DEFAULTS} == DEFAULTS
    custom = L(1, zstd_level=-5, max_link_targets=2**64 - 1)
    assert (custom.max_headers, custom.zstd_level, custom.max_link_targets) == (1, -5, 2**64 - 1)
    assert L(max_headers=0).max_headers == 0
    assert L(max_streams=True).max_streams == 1  # bool is an int index


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"max_headers": -1}, OverflowError, None),
        ({"max_headers": 2**64}, OverflowError, None),
        ({"zstd_level": 2**31}, OverflowError, None),
        ({"zstd_level": -(2**31) - 1}, OverflowError, None),
        ({"max_headers": "5"}, TypeError, "^argument 'max_headers': "),
        ({"zstd_level": 1.5}, TypeError, "^argument 'zstd_level': "),
        ({"max_headrs": 5}, TypeError, None),
    ],
)
def test_construction_errors(native, kwargs, exc, match):
    with pytest.raises(exc, match=match) as info:
        native.Limits(**kwargs)
    if exc is OverflowError:
        assert "argument" not in str(info.value)


def test_extremes_accepted(native):
    assert native.Limits(zstd_level=2**31 - 1).zstd_level == 2**31 - 1
    assert native.Limits(zstd_level=-(2**31)).zstd_level == -(2**31)


def test_read_only(native):
    with pytest.raises(AttributeError):
        native.Limits().max_streams = 1
