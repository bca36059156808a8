"""Shape of the Python surface: members, order, docstrings, signatures, errors."""
import shutil
import subprocess
import sys
import textwrap

import pytest

PROTOCOL_ORDER = [
    "Http1Parser", "RawHttpMessage", "Http2Parser", "Http2Transaction", "LlmSemantics",
    "JsonRpcParser", "JsonRpcMessage", "parse_llm_semantics", "WsParser", "WsFeedResult",
    "WsFrame", "GrpcMessage", "GrpcFrames", "parse_grpc_frames", "grpc_status_name",
    "ClaudeStreamEvent", "parse_claude_stream_line",
]
CODEC_ORDER = [
    "encode_envelope_py", "decode_envelope_py", "encode_otlp_traces", "encode_otlp_requests",
    "decode_otlp_traces", "vocabulary_tables", "encode_envelope", "decode_envelope",
]


def public(module):
    return [n for n in vars(module) if not n.startswith("__")]


def test_main_module_members_in_order(native):
    assert native.__version__ == "0.1.0"
    assert public(native) == ["Limits", "limits_defaults", "protocol", "codec"]
    assert native.__doc__ == ""


@pytest.mark.parametrize("attr, order", [("protocol", PROTOCOL_ORDER), ("codec", CODEC_ORDER)])
def test_submodule_members_follow_registration_order(native, attr, order):
    names = public(getattr(native, attr))
    assert set(names) <= set(order)
    assert names == [n for n in order if n in names]


def test_protocol_is_importable_and_codec_is_not_registered(native):
    assert sys.modules["nimbet_sdk._nimbet_native.protocol"] is native.protocol
    assert "nimbet_sdk._nimbet_native.codec" not in sys.modules
    from nimbet_sdk._nimbet_native.protocol import Http1Parser

    assert Http1Parser is native.protocol.Http1Parser


def test_codec_aliases_are_the_same_objects(native):
    codec = native.codec
    assert codec.encode_envelope is codec.encode_envelope_py
    assert codec.decode_envelope is codec.decode_envelope_py
    assert codec.encode_envelope.__name__ == "encode_envelope_py"


def test_classes_docs_and_signatures(native):
    p = native.protocol
    assert p.Http1Parser.__name__ == "Http1Parser"
    assert p.Http1Parser.__doc__ == "Incremental HTTP/1.x parser for one direction of a connection."
    assert p.Http1Parser.__text_signature__ == "(is_request, limits=None)"
    assert p.RawHttpMessage.__doc__ == "A single parsed HTTP message (for Python exposure)."
    assert p.Http1Parser.feed.__text_signature__ == "($self, data)"
    assert p.Http1Parser.feed.__doc__ is None
    assert p.Http1Parser.flush_truncated.__text_signature__ == "($self)"
    assert p.Http1Parser.disabled_reason.__doc__ == (
        "Why the parser latched off, if it did. `None` while the stream is\n"
        "still parsing normally."
    )
    assert native.limits_defaults.__text_signature__ == "()"
    assert p.RawHttpMessage.limitations.__doc__ == (
        "Capture-limitation markers the parser attached to this message (e.g.\n"
        "`body_cap_exceeded`). Without this the host SDK cannot report that a\n"
        "body was capped, and HTTP/1 would truncate silently while HTTP/2 does\n"
        "not."
    )
    assert [c.__base__ for c in (p.Http1Parser, p.RawHttpMessage, native.Limits)] == [object] * 3


def test_record_classes_have_no_constructor(native):
    with pytest.raises(TypeError):
        native.protocol.RawHttpMessage()


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda p: p.Http1Parser(True).feed(bytearray(b"x")), "data"),
        (lambda p: p.Http1Parser(True).feed(memoryview(b"x")), "data"),
        (lambda p: p.Http1Parser(1), "is_request"),
        (lambda p: p.Http1Parser(True, limits=5), "limits"),
    ],
)
def test_argument_errors_name_the_parameter(native, call, param):
    with pytest.raises(TypeError, match=rf"^argument '{param}': "):
        call(native.protocol)


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.Http1Parser(),
        lambda p: p.Http1Parser(True, None, 1),
        lambda p: p.Http1Parser(True, is_request=True),
        lambda p: p.Http1Parser(True, limit=None),
        lambda p: p.Http1Parser(True).feed(),
    ],
)
def test_usual_call_errors(native, call):
    with pytest.raises(TypeError):
        call(native.protocol)


# Every parser's feed reads its arguments through one matcher, whichever call
# convention the method uses, so these texts are the same for all of them.
FEED_ARGUMENT_ERRORS = [
    (lambda p: p.Http1Parser(True).feed(), "feed() missing required argument 'data' (pos 1)"),
    (lambda p: p.WsParser().feed(b"", b""), "feed() takes at most 1 positional argument (2 given)"),
    (lambda p: p.JsonRpcParser().feed(), "feed() missing required argument 'data' (pos 1)"),
    (lambda p: p.JsonRpcParser().feed(b"", b""),
     "feed() takes at most 1 positional argument (2 given)"),
    (lambda p: p.JsonRpcParser().feed(b"", data=b""),
     "argument for feed() given by name ('data') and position (1)"),
    (lambda p: p.JsonRpcParser().feed(dat=b""), "feed() got an unexpected keyword argument 'dat'"),
    (lambda p: p.JsonRpcParser().feed("x"), "argument 'data': expected bytes, got 'str'"),
    (lambda p: p.Http2Parser().feed(), "feed() missing required argument 'from_client' (pos 1)"),
    (lambda p: p.Http2Parser().feed(True), "feed() missing required argument 'data' (pos 2)"),
    (lambda p: p.Http2Parser().feed(data=b""),
     "feed() missing required argument 'from_client' (pos 1)"),
    (lambda p: p.Http2Parser().feed(True, b"", 1),
     "feed() takes at most 2 positional arguments (3 given)"),
    (lambda p: p.Http2Parser().feed(True, from_client=True),
     "argument for feed() given by name ('from_client') and position (1)"),
    (lambda p: p.Http2Parser().feed(True, b"", extra=1),
     "feed() got an unexpected keyword argument 'extra'"),
    (lambda p: p.Http2Parser().feed(1, b""), "argument 'from_client': expected bool, got 'int'"),
    (lambda p: p.Http2Parser().feed(True, bytearray()),
     "argument 'data': expected bytes, got 'bytearray'"),
]


@pytest.mark.parametrize("call, message", FEED_ARGUMENT_ERRORS)
def test_feed_argument_errors_read_the_same_for_every_parser(native, call, message):
    with pytest.raises(TypeError) as raised:
        call(native.protocol)
    assert str(raised.value) == message


def test_feed_takes_keywords_in_any_order(native):
    p = native.protocol
    request = b"GET / HTTP/1.1\r\n\r\n"
    assert p.Http2Parser().feed(data=b"", from_client=False) == ([], [])
    assert p.JsonRpcParser().feed(data=b'{"id":1,"result":2}\n')[0].result == b"2"
    assert p.Http1Parser(True).feed(data=request)[0].method == "GET"


def test_keyword_arguments(native):
    parser = native.protocol.Http1Parser(is_request=True, limits=native.Limits())
    assert parser.feed(data=b"GET / HTTP/1.1\r\n\r\n")[0].method == "GET"


def test_attributes_are_read_only_and_fresh(native):
    msg = native.protocol.Http1Parser(True).feed(b"GET / HTTP/1.1\r\nA: b\r\n\r\n")[0]
    with pytest.raises(AttributeError):
        msg.method = "POST"
    msg.headers.append(("x", "y"))
    assert msg.headers == [("A", "b")]


def test_same_module_on_reimport_and_refused_in_subinterpreter(tmp_path):
    result = tmp_path / "subinterp.txt"
    code = textwrap.dedent(
        f"""
        import importlib, sys, _testcapi
        import nimbet_sdk._nimbet_native as m
        del sys.modules["nimbet_sdk._nimbet_native"]
        assert importlib.import_module("nimbet_sdk._nimbet_native") is m
        _testcapi.run_in_subinterp(
            "try:\\n"
            "    import nimbet_sdk._nimbet_native\\n"
            "    outcome = 'imported'\\n"
            "except ImportError as e:\\n"
            "    outcome = 'ImportError'\\n"
            "open({str(result)!r}, 'w').write(outcome)\\n")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert result.read_text() == "ImportError"


def test_only_the_init_function_is_exported(native):
    # Anything else in the dynamic symbol table (weak C++ typeinfo, say) is an
    # interface other extensions in the process could bind to by accident.
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", native.__file__],
                         capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == [
        "PyInit__nimbet_native"]
