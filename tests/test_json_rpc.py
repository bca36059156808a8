"""JsonRpcParser / JsonRpcMessage: newline-delimited JSON-RPC 2.0 streams."""

import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import nimbet_sdk._nimbet_native as m

P = m.protocol


def feed_lines(*objs, parser=None):
    parser = parser or P.JsonRpcParser()
    data = b"".join((o if isinstance(o, bytes) else json.dumps(o).encode()) + b"\n" for o in objs)
    return parser.feed(data)


def as_tuple(msg):
    return (msg.kind, msg.id, msg.method, msg.params, msg.result, msg.error)


# --- Python surface -------------------------------------------------------


def test_surface_docs_and_signatures():
    assert P.JsonRpcParser.__doc__ == "Incremental JSON-RPC parser for a one-directional byte stream."
    assert P.JsonRpcParser.__text_signature__ == "(limits=None)"
    assert P.JsonRpcMessage.__doc__ == "A single parsed JSON-RPC message (for Python exposure)."
    assert P.JsonRpcParser.__name__ == "JsonRpcParser"
    assert P.JsonRpcMessage.__name__ == "JsonRpcMessage"
    assert P.JsonRpcParser.feed.__text_signature__ == "($self, data)"
    assert P.JsonRpcParser.feed.__doc__ is None
    assert P.JsonRpcParser.buffered_len.__text_signature__ == "($self)"
    assert P.JsonRpcParser.buffered_len.__doc__ == "Bytes currently held awaiting a newline."
    assert P.JsonRpcParser.disabled_reason.__text_signature__ == "($self)"
    assert P.JsonRpcParser.disabled_reason.__doc__ == (
        "Why the parser latched off, if it did. `None` while the stream is\nstill parsing normally."
    )
    assert P.JsonRpcParser.__mro__[1:] == (object,)
    names = list(vars(P))
    assert names.index("JsonRpcParser") + 1 == names.index("JsonRpcMessage")


def test_message_attributes_are_read_only_and_fresh():
    (msg,) = feed_lines({"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"x": 1}})
    attrs = [a for a in vars(P.JsonRpcMessage) if not a.startswith("__")]
    assert attrs == ["kind", "id", "method", "params", "result", "error"]
    assert (msg.kind, msg.id, msg.method, msg.result, msg.error) == ("request", "7", "tools/call", None, None)
    with pytest.raises(AttributeError):
        msg.kind = "response"
    assert msg.params == msg.params and msg.params is not msg.params
    with pytest.raises(TypeError):
        P.JsonRpcMessage()


def test_argument_errors():
    with pytest.raises(TypeError, match="argument 'data'"):
        P.JsonRpcParser().feed(bytearray(b"{}\n"))
    with pytest.raises(TypeError, match="argument 'data'"):
        P.JsonRpcParser().feed("{}\n")
    with pytest.raises(TypeError, match="argument 'limits'"):
        P.JsonRpcParser(limits=5)
    with pytest.raises(TypeError):
        P.JsonRpcParser().feed()
    with pytest.raises(TypeError):
        P.JsonRpcParser(None, None)
    assert P.JsonRpcParser(limits=None).feed(data=b"") == []
    assert P.JsonRpcParser(m.Limits()).buffered_len() == 0


# --- Classification and extraction -----------------------------------------

CASES = [
    # (line object, expected (kind, id, method, params, result, error))
    ({"jsonrpc": "2.0", "id": 1, "method": "tools/list"}, ("request", "1", "tools/list", None, None, None)),
    ({"jsonrpc": "2.0", "method": "notifications/initialized"},
     ("notification", None, "notifications/initialized", None, None, None)),
    ({"jsonrpc": "2.0", "id": "a", "result": {"b": 2, "a": 1}},
     ("response", "a", None, None, b'{"a":1,"b":2}', None)),
    ({"jsonrpc": "2.0", "id": None, "error": {"message": "Parse error", "code": -32700}},
     ("response", None, None, None, None, b'{"code":-32700,"message":"Parse error"}')),
    ({"id": None, "method": "m"}, ("notification", None, "m", None, None, None)),
    ({"id": 3, "method": "m", "result": 1}, ("request", "3", "m", None, b"1", None)),
    # id forms: numbers in their canonical text; other types are no id.
    ({"id": -12, "result": None}, ("response", "-12", None, None, b"null", None)),
    ({"id": 1.5, "result": 0}, ("response", "1.5", None, None, b"0", None)),
    ({"id": 18446744073709551615, "result": 0},
     ("response", "18446744073709551615", None, None, b"0", None)),
    ({"id": True, "method": "m"}, ("notification", None, "m", None, None, None)),
    ({"id": [1], "method": "m"}, ("notification", None, "m", None, None, None)),
    # A non-string method does not make a request; a result still makes a response.
    ({"id": 1, "method": 5, "result": []}, ("response", "1", None, None, b"[]", None)),
    ({"id": 1, "params": [1], "result": True, "error": None},
     ("response", "1", None, b"[1]", b"true", b"null")),
]


@pytest.mark.parametrize("obj,expected", CASES)
def test_classification(obj, expected):
    (msg,) = feed_lines(obj)
    assert as_tuple(msg) == expected


@pytest.mark.parametrize(
    "line",
    [
        b'[{"jsonrpc":"2.0","id":1,"method":"a"}]',  # batch
        b"hello world",
        b"     ",
        b'{"jsonrpc":"2.0","id":1}',
        b'{"id":1,"method":5}',
        b"Content-Length: 52",
        b'"just a string"',
        b'{"id":1,"result":1} trailing',
        b'{"id":1,"result":"\xff"}',  # not UTF-8
        b'{"id":1,"result":' + b"[" * 1024 + b"]" * 1024 + b"}",  # nested too deeply
    ],
)
def test_lines_that_yield_nothing(line):
    p = P.JsonRpcParser()
    assert p.feed(line + b"\n") == []
    assert p.buffered_len() == 0 and p.disabled_reason() is None


def test_deep_results_within_the_bound_are_kept():
    # 1024 levels counting the message object itself.
    for depth in (200, 1023):
        result = b"[" * depth + b"]" * depth
        (msg,) = P.JsonRpcParser().feed(b'{"jsonrpc":"2.0","id":7,"result":' + result + b"}\n")
        assert (msg.kind, msg.id, msg.result) == ("response", "7", result)


def test_ids_beyond_64_bits_stay_exact_and_distinct():
    lines = b"".join(b'{"jsonrpc":"2.0","id":%s,"method":"m","params":{"n":%s,"x":1e20}}\n' % (n, n)
                     for n in (b"18446744073709551616", b"18446744073709551617",
                               b"-99999999999999999999999"))
    msgs = P.JsonRpcParser().feed(lines)
    assert [m.id for m in msgs] == ["18446744073709551616", "18446744073709551617",
                                    "-99999999999999999999999"]
    # Copied into re-serialised members unchanged; exponent forms stay doubles.
    assert msgs[1].params == b'{"n":18446744073709551617,"x":1e20}'


def test_params_are_canonical_json():
    line = (
        b'{"jsonrpc":"2.0","id":"c-1","method":"tools/call","params":'
        b'{"name":"search","arguments":{"q":"caf\\u00e9 \\/ \\"x\\"\\n","limit":10,'
        b'"ratio":1.0,"tiny":1.5e-7,"big":1e16,"z":{"b":[{"y":1,"x":2}],"a":null},"limit":20}}}\n'
    )
    (msg,) = P.JsonRpcParser().feed(line)
    assert msg.params == (
        '{"arguments":{"big":1e16,"limit":20,"q":"café / \\"x\\"\\n","ratio":1.0,'
        '"tiny":1.5e-7,"z":{"a":null,"b":[{"x":2,"y":1}]}},"name":"search"}'
    ).encode()


def test_mcp_session():
    client = [
        {"jsonrpc": "2.0", "id": 0, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {"roots": {"listChanged": True}},
                    "clientInfo": {"name": "agent", "version": "1.0"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {}},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
         "params": {"name": "read_file", "arguments": {"path": "/tmp/a b.txt", "lines": [1, 20]},
                    "_meta": {"progressToken": 2}}},
        {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 2}},
    ]
    server = [
        {"jsonrpc": "2.0", "id": 0, "result": {"protocolVersion": "2025-06-18",
                                               "serverInfo": {"name": "fs", "version": "0.3"},
                                               "capabilities": {"tools": {}}}},
        {"jsonrpc": "2.0", "id": 1, "result": {"tools": [
            {"name": "read_file", "description": "Read a file",
             "inputSchema": {"type": "object", "properties": {"path": {"type": "string"}}}}]}},
        {"jsonrpc": "2.0", "method": "notifications/progress",
         "params": {"progressToken": 2, "progress": 0.5}},
        {"jsonrpc": "2.0", "id": 2, "result": {"content": [{"type": "text", "text": "hello\n"}],
                                               "isError": False}},
        {"jsonrpc": "2.0", "id": 3, "error": {"code": -32602, "message": "Unknown tool: nope"}},
    ]
    got = feed_lines(*client)
    assert [(x.kind, x.id, x.method) for x in got] == [
        ("request", "0", "initialize"),
        ("notification", None, "notifications/initialized"),
        ("request", "1", "tools/list"),
        ("request", "2", "tools/call"),
        ("notification", None, "notifications/cancelled"),
    ]
    assert got[2].params == b"{}"
    assert json.loads(got[3].params) == client[3]["params"]
    assert got[3].params == json.dumps(client[3]["params"], sort_keys=True,
                                       separators=(",", ":")).encode()
    got = feed_lines(*server)
    assert [(x.kind, x.id, x.method) for x in got] == [
        ("response", "0", None), ("response", "1", None),
        ("notification", None, "notifications/progress"), ("response", "2", None),
        ("response", "3", None),
    ]
    assert got[2].params == b'{"progress":0.5,"progressToken":2}'
    assert got[3].result == b'{"content":[{"text":"hello\\n","type":"text"}],"isError":false}'
    assert got[4].error == b'{"code":-32602,"message":"Unknown tool: nope"}'


# --- Streaming -------------------------------------------------------------


def test_split_message_and_buffered_len():
    line = b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n'
    p = P.JsonRpcParser()
    assert p.feed(line[:10]) == []
    assert p.buffered_len() == 10
    assert p.feed(line[10:30]) == []
    assert p.buffered_len() == 30
    (msg,) = p.feed(line[30:])
    assert (msg.kind, msg.id) == ("request", "1")
    assert p.buffered_len() == 0


def test_crlf_lines_parse_like_lf():
    body = b'{"id":1,"result":{"b":1,"a":2}}'
    lf = [as_tuple(x) for x in P.JsonRpcParser().feed(body + b"\n")]
    crlf = [as_tuple(x) for x in P.JsonRpcParser().feed(body + b"\r\n")]
    assert lf == crlf == [("response", "1", None, None, b'{"a":2,"b":1}', None)]
    # The CR of a CRLF split across calls is still dropped.
    p = P.JsonRpcParser()
    assert p.feed(body + b"\r") == []
    assert [as_tuple(x) for x in p.feed(b"\n")] == lf


def test_header_framed_body_parses_only_when_a_line_feed_follows():
    body = b'{"jsonrpc":"2.0","id":1,"result":{}}'
    p = P.JsonRpcParser()
    framed = b"Content-Length: %d\r\n\r\n" % len(body) + body
    assert p.feed(framed) == []
    assert p.buffered_len() == len(body)
    assert [x.kind for x in p.feed(b"\n")] == ["response"]


def test_unterminated_tail_over_the_limit_latches_off():
    big = 16777217
    p = P.JsonRpcParser()
    assert p.feed(b"x" * (big - 1)) == []
    assert p.disabled_reason() is None and p.buffered_len() == big - 1
    assert p.feed(b"x") == []
    assert p.disabled_reason() == "stream_buffer_exceeded"
    assert p.buffered_len() == 0
    assert p.feed(b'\n{"id":1,"result":1}\n') == []
    assert p.buffered_len() == 0
    # The same bytes ended within the call are parsed (and skipped, not JSON).
    p = P.JsonRpcParser()
    assert p.feed(b"x" * big + b'\n{"id":1,"result":1}\n')[0].result == b"1"
    assert p.disabled_reason() is None
    # A long valid message completed in one call is parsed whatever its length.
    p = P.JsonRpcParser(m.Limits(max_stream_buffer_bytes=16))
    long_line = json.dumps({"id": 1, "result": "y" * 1000}).encode() + b"\n"
    assert len(p.feed(long_line)) == 1
    # Messages completed before the overlong tail in the same call are returned.
    out = p.feed(b'{"id":2,"result":2}\n' + b"z" * 17)
    assert [x.id for x in out] == ["2"]
    assert p.disabled_reason() == "stream_buffer_exceeded"


def test_no_byte_content_raises():
    p = P.JsonRpcParser(m.Limits(max_stream_buffer_bytes=64))
    for chunk in [bytes(range(256)), b"\n" * 5, b"{" * 100 + b"\n", b'{"id":1e999,"result":1}\n',
                  b"\xef\xbb\xbf{}\n", b'{"a":"\\ud800"}\n']:
        p.feed(chunk)


STREAM = b"".join(
    json.dumps(o).encode() + b"\n"
    for o in [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"b": 1, "a": [1, 2]}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 1, "result": {"tools": []}},
        {"jsonrpc": "2.0", "id": "x", "error": {"code": 1, "message": "m"}},
    ]
) + b"garbage\r\n\n[1,2]\n" + b'{"id":9,"result":"caf\xc3\xa9"}\r\n'


@settings(max_examples=200, deadline=None)
@given(st.lists(st.integers(min_value=0, max_value=len(STREAM)), max_size=12))
def test_random_splits_match_whole(cuts):
    whole = [as_tuple(x) for x in P.JsonRpcParser().feed(STREAM)]
    assert len(whole) == 5
    p = P.JsonRpcParser()
    got = []
    points = [0, *sorted(cuts), len(STREAM)]
    for a, b in zip(points, points[1:]):
        got += [as_tuple(x) for x in p.feed(STREAM[a:b])]
    assert got == whole
    assert p.buffered_len() == 0
